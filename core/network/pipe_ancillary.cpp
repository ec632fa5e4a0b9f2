// Ancillary objects of pipe messages.
#include "pipe_ancillary.h"

#include <sys/socket.h>

#include <cstring>

#include "common/cancellation_disabled.h"
#include "common/safe_close.h"

namespace Network {
namespace {

// Closes the descriptors of an SCM_RIGHTS payload of size bytes.
void CloseDescriptors(const uint8_t* data, size_t size) {
  Common::Detail::CancellationDisabled noStopWhileClosing;
  for (size_t offset = 0; offset + sizeof(int) <= size; offset += sizeof(int)) {
    int descriptor;
    std::memcpy(&descriptor, data + offset, sizeof descriptor);
    SafeClose(descriptor);
  }
}

}  // namespace

AncillaryBuffer::AncillaryBuffer(size_t bytes)
    : Bytes(bytes), Words((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t)) {}

AncillaryBuffer AncillaryBuffer::ForSending(size_t objSize) {
  return AncillaryBuffer(CMSG_SPACE(objSize));
}

AncillaryBuffer AncillaryBuffer::ForReceiving(size_t objSize) {
  return AncillaryBuffer(CMSG_SPACE(objSize) + CMSG_SPACE(sizeof(ucred)));
}

void PutAncillaryObject(AncillaryBuffer& buffer, msghdr& message, int ancillaryType,
                        const void* objData, size_t objSize) {
  std::memset(buffer.Data(), 0, buffer.Size());
  message.msg_control = buffer.Data();
  message.msg_controllen = buffer.Size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_len = CMSG_LEN(objSize);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = ancillaryType;
  std::memcpy(CMSG_DATA(header), objData, objSize);
}

bool TakeAncillaryObject(const msghdr& message, int ancillaryType, void* objData, size_t objSize) {
  const auto* control = static_cast<const uint8_t*>(message.msg_control);
  const size_t length = control != nullptr ? message.msg_controllen : 0;
  // A truncated buffer means the kernel dropped part of what came; whatever
  // did arrive is released and the object refused.
  bool failed = (message.msg_flags & MSG_CTRUNC) != 0;
  bool found = false;
  const size_t headerSize = CMSG_LEN(0);
  size_t offset = 0;
  while (offset + headerSize <= length) {
    cmsghdr header;
    std::memcpy(&header, control + offset, sizeof header);
    if (header.cmsg_len < headerSize || header.cmsg_len > length - offset) {
      failed = true;
      break;
    }
    const uint8_t* data = control + offset + headerSize;
    const size_t dataSize = header.cmsg_len - headerSize;
    const bool isSocketLevel = header.cmsg_level == SOL_SOCKET;
    const bool isRights = isSocketLevel && header.cmsg_type == SCM_RIGHTS;
    if (isSocketLevel && header.cmsg_type == ancillaryType) {
      if (!found && dataSize == objSize) {
        std::memcpy(objData, data, objSize);
        found = true;
      } else {
        // A second object, or one of another size (more descriptors than
        // the one expected): refused, and its descriptors released.
        failed = true;
        if (isRights) {
          CloseDescriptors(data, dataSize);
        }
      }
    } else if (isRights) {
      // Descriptors where something else was expected.
      failed = true;
      CloseDescriptors(data, dataSize);
    }
    // Anything else (the credentials that SO_PASSCRED adds) is passed over.
    offset += CMSG_ALIGN(header.cmsg_len);
  }
  if (found && failed && ancillaryType == SCM_RIGHTS) {
    CloseDescriptors(static_cast<const uint8_t*>(objData), objSize);
    std::memset(objData, 0xFF, objSize);  // -1: no descriptor handed out
  }
  return found && !failed;
}

}  // namespace Network
