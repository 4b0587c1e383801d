// Turkish sentences for the errors of the system and of SQLite that reach the studio.
//
// Each answer is a Turkish sentence with the library's own text after it in brackets
// ("Diskte boş yer kalmadı (No space left on device)"), so the studio reads what happened
// and a log or a support request still carries the exact cause.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace vellano::support {

// The sentence for a system error number (errno). The bracketed detail is the C
// library's untranslated description, the same under every locale.
std::string errno_text(int err);

// The kind of error a system error number is: the ones saying that a file, folder or
// device is not there are NotFound, the others Unclassified.
ErrorKind errno_kind(int err);

// The sentence for an SQLite result code (primary or extended) over SQLite's message.
// Codes without a sentence of their own (a constraint, a misuse) give the message as it is.
std::string sqlite_text(int code, std::string_view message);

// The sentence for a single-row query that found nothing: the record asked for no
// longer exists.
inline constexpr const char* kNoRowsSentence = "Kayıt bulunamadı; silinmiş olabilir (Query returned no rows)";

}  // namespace vellano::support
