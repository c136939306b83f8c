#pragma once

#include <stdexcept>
#include <string>

// The two kinds of failure the program's code raises and catches: a missing
// object where one is required, and a file or folder operation that failed.
struct NilObjectException : std::runtime_error
{
    NilObjectException() : std::runtime_error("nil object") {}
};

struct IOException : std::runtime_error
{
    explicit IOException(const std::string &message) : std::runtime_error(message) {}
};
