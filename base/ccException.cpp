/*
 * Builds the errnoText message for a failed system call.
 */
#include "base/ccException.h"

#include <cerrno>
#include <cstring>

namespace korvex {

std::string errnoText(std::string_view operation, std::string_view object) {
    // errno is saved first because building the string may change it.
    const int error = errno;
    std::string text(operation);
    text += '(';
    text += object;
    text += "): ";
    text += std::strerror(error);
    return text;
}

}  // namespace korvex
