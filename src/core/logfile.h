// The log file sink: lines appended to a file kept open between lines.
#pragma once

#include <cstddef>
#include <string>

// Appends one formatted line (one write, so lines of several threads never
// mix) to the file at path.  The file stays open; it is opened again when
// the path changes or no longer names the open file (a rotation moved or
// removed it), so a rotation needs no signal.  Without check_path the file
// open for path is taken as it is: for the later writes of a session, whose
// first write looked.  False with *err set when the file cannot be opened.
bool logfile_append(const std::string &path, const char *line, size_t len, int *err,
                    bool check_path = true);
