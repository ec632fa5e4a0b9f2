#pragma once

// The parsed trusted folder, kept between handshakes.
//
// Parsing every PEM file of the folder at every verify callback of every
// handshake is too slow, so one process-wide entry keeps the last parse,
// keyed by the folder's name and the stamp of its tree (folder_tree_stamp.h).
// Each call stamps the tree anew, so a change of the name, of any file or of
// any directory of the tree takes effect for the next call. A parse whose
// newest file time lies within the last 2 seconds is not kept: file times are
// coarse, and a write in the same tick as the stamp would go unseen.
//
// Any thread. The cache's mutex is held only to look up and to store; a
// parse runs outside it, so calls of several threads may parse at once, and
// the later store wins. Parsed folders are shared, immutable, and live while
// a caller still walks them.

#include <memory>

#include "common/text.h"
#include "network/ssl/uri.h"
#include "trusted_folder.h"

namespace Network {

// The certificates of the folder at location (an absolute "file" URI), whose
// name is the key. Throws what ParseTrustedFolder throws; null when it gives
// null.
std::shared_ptr<const TrustedFolder> GetTrustedFolder(const String& name, const Uri& location);

}  // namespace Network
