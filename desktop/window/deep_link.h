// Links of the program's own URL scheme, "rozuzover": which links are
// accepted, how a start's arguments name one, and the per-user registration
// that makes the desktop hand such links to this program.
//
// Only two kinds of link are accepted, both only bring the window forward
// and tell the page: rozuzover://approvals and rozuzover://approval/<id>
// (an id of 1 to 64 ASCII letters, digits, "-" and "_"), each optionally
// followed by "/" characters, a query or a fragment. Everything else is only
// logged. Registration writes a desktop entry with
// MimeType=x-scheme-handler/rozuzover under the user's applications folder
// and makes it the scheme's default handler through xdg-mime; the desktop
// then starts the program with the link as its only argument.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/data_dir.h"

namespace rz {

inline constexpr std::string_view kLinkPrefix = "rozuzover://";
inline constexpr std::string_view kDesktopEntryName = "rozuzover.desktop";

// The trimmed link when it is one of the accepted forms; none otherwise.
std::optional<std::string> accepted_link(std::string_view text);

// The link a start names: exactly one argument after the program path, and
// that argument a URL whose scheme is "rozuzover" (the scheme compared
// without regard to case, as URL schemes are). `args` includes the program
// path first.
std::optional<std::string> link_from_arguments(const std::vector<std::string>& args);

// The text of the desktop entry that runs `program` with the link.
// Nothing when the path cannot be written into an Exec line (a control
// character in it).
std::optional<std::string> desktop_entry_text(const std::filesystem::path& program);

// $XDG_DATA_HOME/applications, or ~/.local/share/applications.
std::expected<std::filesystem::path, std::string> applications_dir(
    const EnvLookup& env = process_env);

// Writes the desktop entry atomically (mode 0644) into `dir`; answers its path.
std::expected<std::filesystem::path, std::string> write_desktop_entry(
    const std::filesystem::path& dir, const std::filesystem::path& program);

// Writes the entry for the running program and starts
// `xdg-mime default rozuzover.desktop x-scheme-handler/rozuzover` without
// waiting for it. The error says why nothing was registered.
std::expected<void, std::string> register_url_scheme(const EnvLookup& env = process_env);

}  // namespace rz
