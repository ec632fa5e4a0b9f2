#pragma once

// The Base64 text of an element read as a file: how error values and byte
// blobs carried in XML are read back.

#include <memory>

#include "file/file.h"
#include "xml/xml_node.h"

// A new read-only file (readable, seekable, sized; position 0, no error)
// over the decoded bytes of the element's piece 0, the text before its first
// child, or null when that text is not strict Base64 (standard alphabet,
// padding required, tab, LF, CR and space skipped anywhere, nothing but
// them after the padding) or decodes to more than a memory file holds
// (file/memfile.h). An empty piece gives an empty file. Running out
// of memory throws std::bad_alloc.
//
// The file records no errors of its own: a read outside the data gives
// 0 bytes, seeks accept any position, and the lock and control operations
// report "not supported" as every file's defaults do.
std::unique_ptr<ri_file> xml_decode_base64_text(const xml_node* element);
