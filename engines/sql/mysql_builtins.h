// The MySQL and MariaDB names the stricter reading of an agent's read
// knows, each once: the built-in functions with their verdict and the
// servers that ship them, and the words that decide whether a name before
// "(" is a call at all or, in a stored function's body, change something.
// A name of no row is a call the server's catalog must explain.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace rz::sql {

// What a bare call of the name does.
enum class MySqlCallVerdict : std::uint8_t {
  None,             // not a built-in: a stored function's name, if a call
  Reads,            // a built-in that only computes or reads
  ChangesState,     // changes what a read-only transaction does not guard:
                    // named locks, sequences, waits on replication
  ReadsServerFile,  // reads a file on the server
};

// Which servers ship a built-in that Reads. Where one does not, a bare
// call of the name is the stored function's (or a loaded library's).
enum class MySqlShips : std::uint8_t {
  Both,
  NotMariaDb,
  NotMySql,
  Neither,     // some versions of each only
  FixedArity,  // both, for a set number of arguments; another number
               // looks for a stored function instead
};

// How a bare word before "(" is taken.
enum class MySqlWord : std::uint8_t {
  Name,         // a call
  Keyword,      // a keyword or type name that a parenthesis can follow
                // without a call (a word the server takes for a stored
                // function's name before "(", such as mode, columns,
                // against, current or filter, is none: it is a call
                // unless its place says otherwise)
  BodyKeyword,  // the same in a stored function's body, where the server
                // reserves it
};

// A body's word that changes something wherever it stands as a word (a
// quoted or qualified name is none). SET, DO, HANDLER, INTO and the
// functions named INSERT, REPLACE and TRUNCATE are read in their places.
inline constexpr bool kChangesInBody = true;

struct MySqlBuiltin {
  std::string_view name;  // ASCII lower case
  MySqlCallVerdict call = MySqlCallVerdict::None;
  MySqlShips ships = MySqlShips::Both;
  MySqlWord word = MySqlWord::Name;
  bool changes_in_body = false;
};

// Every known name, sorted, each once.
std::span<const MySqlBuiltin> mysql_builtins();
// The row of a name, ASCII case ignored; null when it has none.
const MySqlBuiltin* find_mysql_builtin(std::string_view name);

}  // namespace rz::sql
