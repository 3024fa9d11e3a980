// The command line's options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the command line asks for.
struct CommandLine {
    std::vector<std::string> only;     // --only words: the first --only's; a second is ignored
    std::vector<std::string> exclude;  // --exclude words; the lists of repeated ones add up
    bool help = false;                 // --help or -h
    bool version = false;              // --version
    bool list = false;                 // --list
    // Arguments not understood, each whole as given. mullwick warns and runs as before: an option
    // that a newer client passes must not stop an older mullwick.
    std::vector<std::string> ignored;
    // Why mullwick must not start, or empty. --only or --exclude without a word can only be a
    // mistake, and an --only taken for none would widen the hold to every meeting program.
    std::string error;
};

// Reads `args` (the program path first) with getopt_long: "--only LIST" and "--only=LIST" alike,
// and the word after --only or --exclude is always its value, even "--help". One thread at a time:
// getopt_long keeps its place in the C library's globals.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The words of an option's list: lower-cased, split at ",", trimmed, empty pieces dropped.
std::vector<std::string> listWords(std::string_view value);
