// Internal: how every request of the sign-in is built.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/http.h"

namespace kelt::kelt_core::auth::internal {

// A request to `raw_url`, which must be https (plain http only for a loopback host, so a
// local test portal works): tokens never travel in clear. The proxy comes from the
// environment as the platform's default client picks it.
std::pair<http::Request, Error> NewRequest(const std::string& method, const std::string& raw_url);

// Sends `req`. A failure before any answer is wrapped with `no_answer` ("...: %w"), one
// while reading the answer with `broken_body`; the response keeps the status either way.
std::pair<http::Response, Error> Send(const http::Request& req, const char* no_answer,
                                      const char* broken_body);

// A form body in standard URL-form encoding, keys in byte order, space as "+", %XX upper case.
std::string EncodeForm(const std::map<std::string, std::string>& form);

// `raw_query` with the parameter `key` set to `value` alone (earlier values replaced, other
// parameters kept, malformed pairs dropped), encoded again with the keys in byte order.
std::string SetQueryParam(const std::string& raw_query, const std::string& key,
                          const std::string& value);

// A decoding error without the input text it quotes: a token reply must never reach a message.
Error ScrubParseError(const Error& err);

// The bound of a sign-in reply (device code, token, user details): each is a small JSON
// document. The portal's REST replies keep the client's default bound.
inline constexpr int64_t kSignInReplyLimit = int64_t{1} << 20;

// How much of a portal's reply an error message quotes.
inline constexpr int kBodyExcerptRunes = 200;

// The start of a portal's reply as an error message quotes it: one line, at most
// kBodyExcerptRunes characters, with what was left out counted. A whole reply (a web page of
// the portal, or whatever it echoes back) would otherwise travel with the error wherever it
// is shown or logged.
std::string BodyExcerpt(std::string_view body);

}  // namespace kelt::kelt_core::auth::internal
