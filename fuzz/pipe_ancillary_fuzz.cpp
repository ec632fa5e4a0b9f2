// The control data of a pipe message as the kernel lays out what a local
// peer sent beside its byte: the input picks the object expected (a
// descriptor or credentials), the truncation flag, the room of the control
// buffer (the receive's own, or more) and a sequence of control messages:
// descriptors (up to 7, each a descriptor this process made, never a number
// from the input), credentials, messages of another type or level, and at
// the end a message whose length field is the input's. The messages are
// laid out as the kernel does, truncating where the room ends (only the
// descriptors that fit are installed). The object is taken as a receive
// takes it. Then every descriptor made must be closed except the one
// handed out, the process's other descriptors must all be open still, and
// a well-formed message must be accepted exactly when it holds the one
// object expected.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/assertion_finding.h"
#include "fuzz/require.h"
#include "network/pipe.h"
#include "pipe_ancillary.h"

namespace {

using FuzzSeeds::Require;

// Descriptors made here are numbered from FirstOwn up; every descriptor
// below it that was open before the call must be open after it.
constexpr int FirstOwn = 600;
constexpr int OthersChecked = 256;
constexpr size_t LargeRoom = 256;

int& NullDescriptor() {
  static int descriptor = -1;
  return descriptor;
}

bool IsOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

std::bitset<OthersChecked> OpenOthers() {
  std::bitset<OthersChecked> open;
  for (int descriptor = 0; descriptor < OthersChecked; ++descriptor) {
    open[descriptor] = IsOpen(descriptor);
  }
  return open;
}

// Reads the input a byte at a time; zeros once it is used up.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : Data(data), Size(size) {}
  bool More() const { return Position < Size; }
  uint8_t Next() { return Position < Size ? Data[Position++] : 0; }

 private:
  const uint8_t* Data;
  size_t Size;
  size_t Position = 0;
};

// The control buffer as recvmsg fills it: each message is put while there
// is room, a message that does not fit whole is cut (descriptors to those
// that fit) and marks the buffer truncated.
class Control {
 public:
  explicit Control(size_t room) : Room(room), Words((room + 7) / 8 + 1) {}

  void Put(int level, int type, const void* payload, size_t size) {
    PutWithLength(level, type, payload, size, CMSG_LEN(size));
  }

  void PutDescriptors(const std::vector<int>& descriptors) {
    const size_t left = Room - Used;
    const size_t fit = left > CMSG_LEN(0) ? (left - CMSG_LEN(0)) / sizeof(int) : 0;
    const size_t count = std::min(fit, descriptors.size());
    if (count < descriptors.size()) {
      Truncated = true;
    }
    if (count != 0) {
      Put(SOL_SOCKET, SCM_RIGHTS, descriptors.data(), count * sizeof(int));
    }
    Installed.insert(Installed.end(), descriptors.begin(), descriptors.begin() + count);
  }

  // A header whose length field says length whatever the payload is.
  void PutWithLength(int level, int type, const void* payload, size_t size, size_t length) {
    const size_t left = Room - Used;
    if (left < sizeof(cmsghdr)) {
      Truncated = true;
      return;
    }
    size_t written = CMSG_LEN(size);
    if (written > left) {
      Truncated = true;
      written = left;
      length = std::min(length, left);
    }
    cmsghdr header{};
    header.cmsg_len = length;
    header.cmsg_level = level;
    header.cmsg_type = type;
    uint8_t* at = Bytes() + Used;
    std::memcpy(at, &header, sizeof header);
    if (written > CMSG_LEN(0)) {
      std::memcpy(at + CMSG_LEN(0), payload, written - CMSG_LEN(0));
    }
    Used += std::min(CMSG_SPACE(size), left);
  }

  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(Words.data()); }

  const size_t Room;
  size_t Used = 0;
  bool Truncated = false;
  std::vector<int> Installed;

 private:
  std::vector<uint64_t> Words;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSeeds::AbortOnAssertions();
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  NullDescriptor() = fcntl(null, F_DUPFD_CLOEXEC, FirstOwn - 1);
  close(null);
  Require(NullDescriptor() >= FirstOwn - 1, "descriptors are made");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  const uint8_t flags = input.Next();
  const bool wantsDescriptor = (flags & 1) == 0;
  const int ancillaryType = wantsDescriptor ? SCM_RIGHTS : SCM_CREDENTIALS;
  const size_t objSize = wantsDescriptor ? sizeof(int32_t) : sizeof(Network::PipeCredentials);
  Network::AncillaryBuffer buffer = Network::AncillaryBuffer::ForReceiving(objSize);
  Control control((flags & 4) != 0 ? LargeRoom : buffer.Size());

  std::vector<int> made;
  bool wellFormed = true;
  size_t expectedObjects = 0;
  bool otherDescriptors = false;
  while (input.More() && control.Used < control.Room) {
    const uint8_t kind = input.Next();
    const uint8_t count = input.Next();
    std::vector<uint8_t> payload(count % 32, 0xFF);
    switch (kind % 5) {
      case 0: {
        std::vector<int> descriptors;
        for (int index = 0; index < count % 8; ++index) {
          const int descriptor = fcntl(NullDescriptor(), F_DUPFD_CLOEXEC, FirstOwn);
          Require(descriptor >= FirstOwn, "descriptors are made");
          descriptors.push_back(descriptor);
          made.push_back(descriptor);
        }
        const size_t before = control.Installed.size();
        control.PutDescriptors(descriptors);
        const size_t installed = control.Installed.size() - before;
        if (installed != 0) {
          const bool isObject = wantsDescriptor && installed == 1;
          expectedObjects += wantsDescriptor ? 1 : 0;
          otherDescriptors |= !isObject;
        }
        break;
      }
      case 1: {
        Network::PipeCredentials credentials{static_cast<int32_t>(count), count, count};
        control.Put(SOL_SOCKET, SCM_CREDENTIALS, &credentials, sizeof credentials);
        expectedObjects += wantsDescriptor ? 0 : 1;
        break;
      }
      case 2:
        control.Put(SOL_IP, kind, payload.data(), payload.size());
        break;
      case 3:
        control.Put(SOL_SOCKET, SCM_CREDENTIALS + 1 + kind % 4, payload.data(), payload.size());
        break;
      default:
        // Last: nothing after it could be skipped by a length that lies.
        control.PutWithLength(SOL_SOCKET, kind, payload.data(), payload.size(), input.Next());
        wellFormed = false;
        break;
    }
    if (!wellFormed) {
      break;
    }
  }
  // A descriptor that did not fit is never installed.
  for (const int descriptor : made) {
    if (std::find(control.Installed.begin(), control.Installed.end(), descriptor) ==
        control.Installed.end()) {
      close(descriptor);
    }
  }

  msghdr message{};
  message.msg_control = (flags & 8) != 0 ? nullptr : control.Bytes();
  message.msg_controllen = control.Used;
  const bool truncated = control.Truncated || (flags & 2) != 0;
  if (truncated) {
    message.msg_flags |= MSG_CTRUNC;
  }
  if (message.msg_control == nullptr) {
    // Nothing was received into a buffer that is not there.
    for (const int descriptor : control.Installed) {
      close(descriptor);
    }
    control.Installed.clear();
    expectedObjects = 0;
  }

  const std::bitset<OthersChecked> othersBefore = OpenOthers();
  uint8_t object[sizeof(Network::PipeCredentials)];
  std::memset(object, 0xFF, sizeof object);
  const bool taken = Network::TakeAncillaryObject(message, ancillaryType, object, objSize);
  Require(OpenOthers() == othersBefore, "only received descriptors are closed");

  int handedOut = -1;
  if (taken && wantsDescriptor) {
    std::memcpy(&handedOut, object, sizeof handedOut);
    Require(std::find(control.Installed.begin(), control.Installed.end(), handedOut) !=
                control.Installed.end(),
            "the descriptor handed out is one received");
    Require(IsOpen(handedOut), "the descriptor handed out is open");
    close(handedOut);
  }
  for (const int descriptor : control.Installed) {
    Require(descriptor == handedOut || !IsOpen(descriptor),
            "every descriptor not handed out is closed");
  }
  if (wellFormed) {
    const bool expected = !truncated && expectedObjects == 1 && !otherDescriptors;
    Require(taken == expected, "a message is taken exactly when it holds the one object");
  }
  return 0;
}
