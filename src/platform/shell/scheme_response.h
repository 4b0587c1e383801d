// Finishing a WebKit URI-scheme request with a status, headers and a body, shared by the
// app scheme and the photo scheme.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GInputStream GInputStream;

namespace vellano::platform::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Finishes `request` with the bytes of `body`. Main thread only.
void finish_with_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                       std::string body, const HeaderList& headers = {});

// Finishes `request` with a stream of `length` bytes that WebKit reads as it needs; takes
// over the caller's reference to the stream. Main thread only.
void finish_with_stream(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                        GInputStream* stream, std::int64_t length, const HeaderList& headers = {});

// The reason phrase of the few statuses the schemes send.
const char* status_text(int status);

}  // namespace vellano::platform::shell
