#pragma once

// OpenSSL's failures as Common::Error values.
//
// OpenSSL reports failures in a queue per thread rather than in return
// values. These functions turn the calling thread's queue into error nodes,
// so a failed handshake or export carries OpenSSL's own diagnosis below the
// system's message, and each empties what it reads. Any thread; nothing
// throws.

#include "common/error.h"

namespace Network {

// Code 0x30412 with the UTF-16 text (a catalog text is referenced, another
// copied) and the named parameter "ServerName" (narrow, null when serverName
// is null). Out of memory gives the out-of-memory error.
Common::Error MakeServerNameError(const char16_t* text, const char* serverName,
                                  Common::ErrorLocation location);

// error with the calling thread's queue as its reasons, earliest entry
// first, one node of code 0x30411 per entry with the named parameters
// "SSLErrorCode", "ErrorString", "File", "Line" and "Data". Any reason error
// had is replaced; an empty queue leaves error without reason. The result
// is traced at level 1.
Common::Error RaiseSslError(Common::Error error);

// One error of code 0x30411 whose text is prefix, ": ", a line feed and one
// line per queue entry; success when the queue is empty.
Common::Error GetSslErrors(const char* prefix);

}  // namespace Network
