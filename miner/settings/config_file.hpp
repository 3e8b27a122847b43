#pragma once
// --config FILE: a JSON object of long options without their dashes, read
// as the command-line words it stands for, placed before the command line's
// own so that the command line wins.

#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "result.hpp"

namespace quenmar {

// The words for `text`: "--key" then the value for text and number keys, one
// such pair per element of an array, "--key" alone for a true flag, nothing
// for a false one. Keys: those of option_table.hpp (every option but
// --config, --benchmark, --help and --version, without the dashes), each
// with the value its row says. The values are not checked here: parse_args does
// that, with the command line's texts. Errors: "JSON annidato oltre 8
// livelli" (found before the JSON is read), "JSON non valido (riga L, colonna
// C)", "JSON non valido: numero fuori dai limiti" (beyond a double, and any
// other refusal of the JSON reader), "chiave ripetuta: K",
// "serve un oggetto JSON", "chiave sconosciuta: K", "K: serve una stringa" (a
// NUL inside one too), "K: serve un numero intero", "K: serve true o false",
// "K: serve una stringa o un elenco di stringhe". Throws nothing but
// std::bad_alloc.
Result<std::vector<std::string>> config_words(std::string_view text);

// config_words of the file at `path`, or also "file non leggibile: <reason>",
// "non è un file regolare" (a FIFO, a directory, a device: refused at once,
// never waited on) and "file oltre 1048576 byte".
Result<std::vector<std::string>> read_config_file(const std::string& path);

// The configuration from --config's file, when the command line names one,
// and the command line (`args`, each valid UTF-8). Errors: those of
// read_config_file, and those of parse_args about a value from the file, as
// "--config FILE: <error>"; parse_args's other errors as they are.
Result<MinerConfig> load_config(const std::vector<std::string>& args, const ParseEnvironment& environment);

// The same from `path` again (SIGHUP), with no error prefixed (the caller names the file).
Result<MinerConfig> reload_config(const std::string& path, const std::vector<std::string>& args,
                                  const ParseEnvironment& environment);

}  // namespace quenmar
