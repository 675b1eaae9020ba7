// What a console program sees of its own invocation: its command-line arguments as Unicode text
// (GetCommandLineW taken apart by CommandLineToArgvW) and its standard output, written line by
// line. Used by the update installer helper, whose caller reads its first output line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::win {

// True when text the system handed over is valid Unicode: on Windows UTF-16 without unpaired
// surrogates (which this layer carries as bytes that are not UTF-8), on Linux well-formed UTF-8.
bool is_unicode_text(std::string_view text);

// The arguments after the program name. On Linux from the C entry's argc and argv, which carry the
// command line there; on Windows from the process's own UTF-16 command line, which argv renders in
// the ANSI code page and may lose. An argument that is not valid Unicode text comes back as none.
std::vector<std::optional<std::string>> program_arguments(int argc, const char* const* argv);

// Writes the line and a line feed to standard output at once, unbuffered (WriteFile on the
// standard output handle). A failure is ignored: a reader that has gone away is no error and never
// ends the process.
void write_output_line(std::string_view line);

}  // namespace velmora::win
