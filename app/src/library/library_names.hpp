#pragma once
// The texts every command that creates or renames library items makes: display texts (item and
// folder names) cleaned of control characters and outer white space, the stored file name of an
// item, and new item ids.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corv {

inline constexpr std::size_t kLibraryItemNameChars = 100;
inline constexpr std::size_t kLibraryFolderNameChars = 60;
inline constexpr std::size_t kLibraryFileNameChars = 160;
inline constexpr std::string_view kCopyNameSuffix = " (copy)";

// Removes U+0000..U+001F and U+007F..U+009F (the parts around them join), trims Unicode white space
// at both ends and keeps the first `max_chars` code points. `text` is UTF-8. May be empty.
std::string clean_display_text(std::string_view text, std::size_t max_chars);

// The name of a copy of an item named `name` of `kind`: the name followed by " (copy)", cleaned to
// 100 characters (a name of 100 characters keeps itself and loses the suffix). A project's entry
// names the project opened from it, so a project's copy also keeps to a project name's 160 bytes:
// when the name with its suffix is longer, the name gives way whole characters at its end (and
// the white space then left there) and the suffix stays.
std::string library_copy_name(std::string_view name, std::string_view kind);

// A project entry's name, cleaned as it will be stored, that the project opened from the entry
// could not take (over a project name's 160 bytes): the sentence that refuses it, naming its byte
// count, as the library panel words it. None for a name that fits.
std::optional<std::string> project_entry_name_refusal(std::string_view cleaned_name);

// A project entry's name, cleaned as it will be stored, that no one typed for it (the name inside
// an imported project file): one over a project name's 160 bytes is cut on a character boundary
// to fit, the white space the cut leaves at its end dropped, so the file still comes in.
std::string fitted_project_entry_name(std::string_view cleaned_name);

// The stored file name of an item named `name`: control characters and / \ : * ? " < > | removed,
// white space and then dots trimmed at both ends, at most 160 characters; nothing left gives
// "Untitled." + extension, a name holding a dot is kept as it is, any other gets "." + extension.
std::string library_file_name(std::string_view name, std::string_view extension);

// The stored file name of an imported artwork: always the extension of its detected type. The
// given name is cleaned as library_file_name cleans it, but its own last extension is dropped
// before the 160-character cut (a dot that is its first character starts no extension), so a long
// name loses the end of its stem; trailing dots and white space are trimmed; nothing left gives
// "Untitled." + extension.
std::string artwork_file_name(std::string_view name, std::string_view extension);

// The file name without its last extension ("Artwork" when nothing is left).
std::string file_name_stem(std::string_view file_name);

// prefix + "-" + 16 lower-case hexadecimal digits, distinct between calls, threads and processes:
// the digest of the prefix, the clock in nanoseconds, the process id and a process-wide counter.
std::string new_library_id(std::string_view prefix);
// A new id of an item of `kind`: prefix "prj" for a project, "art" for anything else.
std::string new_library_item_id(std::string_view kind);

}  // namespace corv
