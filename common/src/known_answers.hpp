#pragma once
// RandomX's published answers for the key "test key 000", and the checks that
// this machine's library gives them with the flags the miner hashes with: a
// library built wrong for the processor (JIT, AES) would otherwise hash
// garbage for weeks, every share rejected.

#include <randomx.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "randomx.hpp"
#include "result.hpp"

namespace quenmar {

struct KnownAnswer {
    std::string_view input;
    std::string_view hash;  // lowercase hex, 64 digits
};

inline constexpr std::string_view reference_key = "test key 000";
inline constexpr std::array<KnownAnswer, 3> reference_answers{{
    {"This is a test", "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f"},
    {"Lorem ipsum dolor sit amet", "300a0adb47603dedb42228ccb2b211104f4da45af709cd7547cd049e9489c969"},
    {"sed do eiusmod tempor incididunt ut labore et dolore magna aliqua",
     "c36d4ed4191e617309867ed66a443be4075014e2b061bcdaf9ce7b721d2b77a8"},
}};

// How a check ended: only `differs` says the library hashes wrong here;
// `not_run` (a cache or a VM could not be allocated) says nothing about it.
enum class CheckOutcome { agrees, differs, not_run };

struct [[nodiscard]] HashCheck {
    CheckOutcome outcome = CheckOutcome::agrees;
    // differs: "verifica RandomX fallita: atteso <hex>, ottenuto <hex>";
    // not_run: the allocation error (randomx.hpp, randomx_vm.hpp); agrees: empty.
    std::string text;
    bool agrees() const { return outcome == CheckOutcome::agrees; }
};

// Hashes every input of `answers` with a light-mode VM on a cache of `key`,
// both made with `flags` less RANDOMX_FLAG_FULL_MEM and
// RANDOMX_FLAG_LARGE_PAGES (the cache, from `allocator`, lives for a second;
// it needs no huge pages). About a second on one processor, on the calling
// thread. Prints nothing. `differs` at the first answer that differs;
// `not_run` when the cache or the VM cannot be allocated.
HashCheck check_known_answers(randomx_flags flags, std::string_view key = reference_key,
                              std::span<const KnownAnswer> answers = reference_answers,
                              const RandomxAllocator& allocator = {});

// Hashes `input` with a VM on `expected` and one on `obtained`: `agrees` when
// the two hashes are equal, `differs` when not, `not_run` when a VM cannot be
// allocated.
HashCheck check_same_hash(std::shared_ptr<const RandomxContext> expected,
                          std::shared_ptr<const RandomxContext> obtained, std::string_view input);

// A full-memory context checked against a light cache of its own seed, built
// with its flags: each of its datasets gives the hash the light path gives.
// About a second (the cache), on the calling thread. As check_same_hash;
// `not_run` also when the cache cannot be allocated.
HashCheck check_dataset(std::shared_ptr<const RandomxContext> full);

}  // namespace quenmar
