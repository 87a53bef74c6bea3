/*
 * Builds error texts from errno values. The platform's description, with its first letter lowered,
 * follows an operation and an optional path, and the errno is kept as a SysError payload that
 * IsNotExist looks for along the cause chain.
 */
#include "lib/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vantor {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = strerror_r(errnum, buf, sizeof buf);
#else
  // POSIX strerror_r returns 0 once it has filled buf.
  std::string text = strerror_r(errnum, buf, sizeof buf) == 0 ? buf : "unknown error";
#endif
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysErr(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(errnum);
  return Error::WithPayload(SysError{errnum}, std::move(text));
}

bool IsNotExist(const Error& err) {
  const SysError* e = err.As<SysError>();
  return e != nullptr && e->code == ENOENT;
}

}  // namespace vantor
