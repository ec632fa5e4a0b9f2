#pragma once

// The tokenizer of the XML text reader: turns the bytes of a file into the
// tokens the element parser asks for, one at a time.
//
// It reads the file into a sliding buffer, which holds the current token
// and what was read past it; a token may grow the buffer to any length, and
// the scan always resumes where it stopped, so the cost stays linear in the
// input however the file splits its reads. While the input's first four
// bytes are looked at, it reads no further than them, so after the binary
// marker the file stands right after "BXML". At the end of the file it
// appends one NUL byte, which ends the input; looking ahead never passes it.
//
// Whitespace is normalised as it is read (runs become one pending space,
// dropped at the start and end of content and of attribute values) unless
// the parser has switched preserve on for the content it reads next.
//
// One load, one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/text.h"
#include "file/file.h"

enum class xml_token {
  EndOfInput,
  Error,
  StartTag,         // "<" and a name
  TagEnd,           // ">"
  EmptyElementEnd,  // "/>"
  EndTag,           // "</" and a name
  AttributeName,
  Equals,        // "=" and an opening quote
  Text,          // character data, a reference, a piece of CDATA, one space
  BinaryMarker,  // "BXML" at the very start
};

class xml_tokenizer {
 public:
  // Borrows file, which is read from its current position.
  explicit xml_tokenizer(i_file& file) : File(file) {}

  // Reads the next token and returns its kind. After the end of input, it
  // gives the end of input again; after the binary marker, it must not be
  // asked again.
  xml_token Next();

  // Whitespace of the content that follows is kept verbatim while on.
  void SetPreserve(bool preserve) { Preserve = preserve; }

  // The name of a start tag, end tag or attribute name token; the caller
  // may take it.
  std::string& Name() { return TokenName; }
  // The text of a text token; the caller may take it.
  String& Text() { return TokenText; }

  // Where the last token started (or, for an invalid byte in text, that
  // byte): line from 1, column from 0.
  uint32_t Line() {
    FixPosition();
    return TokenLine;
  }
  uint32_t Column() {
    FixPosition();
    return TokenColumn;
  }

 private:
  enum class state {
    Start,
    Content,
    Cdata,
    Tag,
    DoubleQuoted,
    SingleQuoted,
    Comment,
    Instruction,
    Doctype,
  };
  enum class whitespace { AfterText, SpacePending, AtStart };

  // The byte at offset from the cursor, reading more as needed; 0 beyond
  // the appended NUL, which is never read past.
  uint8_t Peek(size_t offset = 0) {
    const size_t at = Cursor + offset;
    if (at >= End && !Fill(at)) {
      return 0;
    }
    return static_cast<uint8_t>(Buffer[at]);
  }
  // Reads until the buffer holds the index; false when it cannot.
  bool Fill(size_t index);
  // Whether the bytes from offset on spell literal; stops at the first
  // difference, so it never looks past the end.
  bool Matches(size_t offset, const char* literal);
  bool AtFinalNul() const { return EndReached && Cursor + 1 == End; }

  // Counts the bytes up to the cursor into line and column and starts the
  // next token there, dropping consumed bytes from time to time.
  // (A long text run counts and drops its bytes as it goes.)
  void StartToken();
  void CountTo(size_t index);

  // Each reads from the cursor in its state and gives a token, or nothing
  // when it only consumed bytes that make none.
  std::optional<xml_token> Start();
  std::optional<xml_token> Content();
  std::optional<xml_token> TagPart();
  std::optional<xml_token> Value(uint8_t quote);
  std::optional<xml_token> Cdata();
  // The inside of a comment, instruction or DOCTYPE, up to what the buffer
  // holds or the closing sequence.
  std::optional<xml_token> Markup();

  // An error token with the position moved on to index.
  xml_token Fail(size_t index);
  // The one-space text token that stands for a pending space.
  xml_token PendingSpace();
  // A text run (below) as a text token, after the pending space if any.
  template <class Stop>
  xml_token TextRun(Stop stop);
  xml_token Reference();
  // Appends the run of text bytes at the cursor, decoded from UTF-8, to the
  // token text: bytes from 0x20 on that stop does not refuse (control bytes
  // always end it). False at an invalid sequence, the cursor on its first byte.
  template <class Stop>
  bool DecodeRun(Stop stop);
  bool DecodeSequence();
  void ReadName();
  void SkipWhitespace();
  // The last token began at index (or, for an invalid byte, lies there).
  void MarkPosition(size_t index);
  // Counts up to the token's start, once, into TokenLine and TokenColumn.
  void FixPosition();

  i_file& File;
  state State = state::Start;
  whitespace Whitespace = whitespace::AtStart;
  bool EndReached = false;
  bool Preserve = false;
  uint64_t BytesRead = 0;
  // Where the bytes counted so far end, and where the last token began.
  uint32_t LineNumber = 1;
  uint32_t ColumnNumber = 0;
  // Lines and columns are counted only when asked for, or when bytes leave
  // the buffer, so that counting goes over long stretches at once.
  uint32_t TokenLine = 1;
  uint32_t TokenColumn = 0;
  size_t TokenStart = 0;  // where the last token began, in the buffer
  bool TokenPositionKnown = true;

  // The bytes from the start of the current token (or a little before it)
  // up to End; the rest is room for the next read.
  std::string Buffer;
  size_t End = 0;
  size_t Cursor = 0;   // the next byte to look at
  size_t Counted = 0;  // bytes before this are in line and column; the token's start

  std::string TokenName;
  String TokenText;
};
