// Cryptographic randomness from the operating system (getrandom). A failure of the system's
// random source is fatal: nothing in this program can run safely without it. Thread-safe.
#pragma once

#include <string>

namespace vantor {

// n random bytes.
std::string RandomBytes(size_t n);
// 24 random bytes as 48 lowercase hexadecimal characters: flow ids and one-time codes.
std::string Random();

}  // namespace vantor
