// HTTP status codes: the standard reason phrases and the failure text for a
// final answer that is not a success.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The standard reason phrase of a status code ("Not Found" for 404); ""
// for a code the table does not know.
std::string_view ReasonPhrase(int status);
// "unexpected status 404 Not Found"; the number alone for an unknown code.
// The server's own phrase is never used (HTTP/2 has none).
std::string UnexpectedStatus(int status);
// 200 to 299.
inline bool IsSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace http
