// The program's one channel for what it says on standard error: each
// message a line that starts with the name the program was called by.
#ifndef QUORVEL_PREFIX_FILTER_MESSAGES_H
#define QUORVEL_PREFIX_FILTER_MESSAGES_H

#include <string>
#include <string_view>

namespace netfilter {

// The last part of argv[0]: "grepcidr" when the program is called so.
void setProgramName(const char* argv0);
const char* programName();

// "NAME: text" and a line end on standard error.
void complain(std::string_view text);

// What is being read, for the message of an error that has no place of its
// own: running out of memory.
void nowReading(std::string_view what);
const std::string& whatIsRead();

}  // namespace netfilter

#endif
