#pragma once
// How deep a JSON text nests, found before the JSON library reads it: copying
// or printing a parsed value recurses once per level, so a text nested deep
// enough would exhaust the stack.

#include <cstddef>
#include <string_view>

namespace quenmar {

// True when the brackets of `text` outside strings nest deeper than `limit`
// (`[[1]]` nests 2 deep). Any text is accepted: this does not check that it
// is JSON, and it reads each byte once.
bool nests_deeper_than(std::string_view text, std::size_t limit);

}  // namespace quenmar
