#include "xml_tokenizer.h"

#include <algorithm>
#include <cstring>

#include "xml_name.h"

namespace {

// After the first four bytes the file is read this much at a time.
constexpr uint64_t ReadPiece = 32768;
// Consumed bytes are dropped from the buffer's front once this many have
// gathered, so each byte is moved at most once or twice.
constexpr size_t DropThreshold = 65536;

constexpr bool IsWhitespace(uint8_t byte) {
  return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' ';
}

constexpr bool IsContinuation(uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

int DigitValue(uint8_t byte, bool hexadecimal) {
  if (byte >= '0' && byte <= '9') {
    return byte - '0';
  }
  if (hexadecimal && byte >= 'a' && byte <= 'f') {
    return byte - 'a' + 10;
  }
  if (hexadecimal && byte >= 'A' && byte <= 'F') {
    return byte - 'A' + 10;
  }
  return -1;
}

void AppendCodePoint(String& text, uint32_t codePoint) {
  if (codePoint > 0xFFFF) {
    codePoint -= 0x10000;
    text.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    text.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
  } else {
    text.push_back(static_cast<char16_t>(codePoint));
  }
}

}  // namespace

bool xml_tokenizer::Fill(size_t index) {
  while (index >= End) {
    if (EndReached) {
      return false;
    }
    // While the start is looked at, no byte past the fourth is taken from
    // the file: after "BXML" the binary reader goes on from there.
    const uint64_t want = State == state::Start && BytesRead < 4 ? 4 - BytesRead : ReadPiece;
    if (Buffer.size() - End < want) {
      // Doubling keeps a long token's growth linear.
      Buffer.resize(std::max(End + want, 2 * Buffer.size()));
    }
    uint64_t done = 0;
    File.Read(Buffer.data() + End, want, done);
    done = std::min(done, want);
    End += done;
    BytesRead += done;
    if (done == 0) {
      EndReached = true;
      Buffer[End++] = '\0';
    }
  }
  return true;
}

bool xml_tokenizer::Matches(size_t offset, const char* literal) {
  for (size_t i = 0; literal[i] != '\0'; ++i) {
    if (Peek(offset + i) != static_cast<uint8_t>(literal[i])) {
      return false;
    }
  }
  return true;
}

void xml_tokenizer::CountTo(size_t index) {
  if (index <= Counted) {
    return;
  }
  const char* begin = Buffer.data() + Counted;
  const char* const end = Buffer.data() + index;
  Counted = index;
  // In locals: the bytes are chars, which the compiler must assume may
  // alias the members.
  uint32_t line = LineNumber;
  uint32_t column = ColumnNumber;
  if (end - begin >= 64) {
    // Most bytes only add a column: find the line breaks and TABs in bulk.
    if (const void* lastLineBreak = memrchr(begin, '\n', static_cast<size_t>(end - begin))) {
      line += static_cast<uint32_t>(std::count(begin, end, '\n'));
      column = 0;
      begin = static_cast<const char*>(lastLineBreak) + 1;
    }
    if (std::memchr(begin, '\t', static_cast<size_t>(end - begin)) == nullptr) {
      column += static_cast<uint32_t>(end - begin);
      begin = end;
    }
  }
  for (; begin < end; ++begin) {
    // LF starts a line, TAB moves to the next multiple of 8, any other
    // byte (each byte of a UTF-8 sequence too) is one column.
    if (*begin == '\n') {
      ++line;
      column = 0;
    } else if (*begin == '\t') {
      column = (column | 7) + 1;
    } else {
      ++column;
    }
  }
  LineNumber = line;
  ColumnNumber = column;
}

void xml_tokenizer::StartToken() {
  if (Cursor >= DropThreshold) {
    CountTo(Cursor);
    std::memmove(Buffer.data(), Buffer.data() + Cursor, End - Cursor);
    End -= Cursor;
    Counted = 0;
    Cursor = 0;
  }
  MarkPosition(Cursor);
}

void xml_tokenizer::MarkPosition(size_t index) {
  TokenStart = index;
  TokenPositionKnown = false;
}

void xml_tokenizer::FixPosition() {
  if (!TokenPositionKnown) {
    CountTo(TokenStart);
    TokenLine = LineNumber;
    TokenColumn = ColumnNumber;
    TokenPositionKnown = true;
  }
}

xml_token xml_tokenizer::Fail(size_t index) {
  MarkPosition(index);
  return xml_token::Error;
}

xml_token xml_tokenizer::Next() {
  TokenName.clear();
  TokenText.clear();
  for (;;) {
    StartToken();
    std::optional<xml_token> token;
    switch (State) {
      case state::Start:
        token = Start();
        break;
      case state::Content:
        token = Content();
        break;
      case state::Tag:
        token = TagPart();
        break;
      case state::DoubleQuoted:
        token = Value('"');
        break;
      case state::SingleQuoted:
        token = Value('\'');
        break;
      case state::Cdata:
        token = Cdata();
        break;
      case state::Comment:
      case state::Instruction:
      case state::Doctype:
        token = Markup();
        break;
    }
    if (token) {
      return *token;
    }
  }
}

std::optional<xml_token> xml_tokenizer::Start() {
  if (Matches(0, "BXML")) {
    Cursor += 4;
    State = state::Content;
    return xml_token::BinaryMarker;
  }
  if (Matches(0, "\xEF\xBB\xBF")) {
    Cursor += 3;
  }
  State = state::Content;
  return std::nullopt;
}

std::optional<xml_token> xml_tokenizer::Content() {
  const uint8_t byte = Peek();
  if (IsWhitespace(byte)) {
    if (Preserve) {
      while (IsWhitespace(Peek())) {
        TokenText.push_back(static_cast<char16_t>(Buffer[Cursor++]));
      }
      Whitespace = whitespace::AfterText;
      return xml_token::Text;
    }
    SkipWhitespace();
    if (Whitespace == whitespace::AfterText) {
      Whitespace = whitespace::SpacePending;
    }
    return std::nullopt;
  }
  if (byte == '<') {
    const uint8_t next = Peek(1);
    if (IsXmlNameStart(next)) {
      if (Whitespace == whitespace::SpacePending) {
        return PendingSpace();
      }
      Cursor += 1;
      ReadName();
      State = state::Tag;
      Whitespace = whitespace::AtStart;
      return xml_token::StartTag;
    }
    if (next == '/') {
      if (!IsXmlNameStart(Peek(2))) {
        return Fail(Cursor);
      }
      Cursor += 2;
      ReadName();
      State = state::Tag;
      // Whitespace before an end tag is dropped.
      Whitespace = whitespace::AfterText;
      return xml_token::EndTag;
    }
    if (next == '?') {
      Cursor += 2;
      State = state::Instruction;
      return std::nullopt;
    }
    if (next == '!') {
      if (Matches(2, "--")) {
        Cursor += 4;
        State = state::Comment;
        return std::nullopt;
      }
      if (Matches(2, "DOCTYPE") && IsWhitespace(Peek(9))) {
        Cursor += 10;
        State = state::Doctype;
        return std::nullopt;
      }
      if (Matches(2, "[CDATA[")) {
        if (Whitespace == whitespace::SpacePending) {
          return PendingSpace();
        }
        Cursor += 9;
        State = state::Cdata;
        Whitespace = whitespace::AfterText;
        return std::nullopt;
      }
    }
    return Fail(Cursor);
  }
  if (byte == '&') {
    return Reference();
  }
  if (byte == '\0' && AtFinalNul()) {
    return xml_token::EndOfInput;
  }
  if (byte < 0x20) {
    return Fail(Cursor);
  }
  return TextRun([](uint8_t b) { return b == ' ' || b == '&' || b == '<'; });
}

std::optional<xml_token> xml_tokenizer::TagPart() {
  const uint8_t byte = Peek();
  if (IsWhitespace(byte)) {
    SkipWhitespace();
    return std::nullopt;
  }
  if (byte == '/') {
    if (Peek(1) != '>') {
      return Fail(Cursor);
    }
    Cursor += 2;
    State = state::Content;
    Whitespace = whitespace::AfterText;
    return xml_token::EmptyElementEnd;
  }
  if (byte == '>') {
    Cursor += 1;
    State = state::Content;
    return xml_token::TagEnd;
  }
  if (IsXmlNameStart(byte)) {
    ReadName();
    return xml_token::AttributeName;
  }
  if (byte == '=') {
    size_t quoteAt = 1;
    while (IsWhitespace(Peek(quoteAt))) {
      ++quoteAt;
    }
    const uint8_t quote = Peek(quoteAt);
    if (quote == '"' || quote == '\'') {
      Cursor += quoteAt + 1;
      State = quote == '"' ? state::DoubleQuoted : state::SingleQuoted;
      Whitespace = whitespace::AtStart;
      return xml_token::Equals;
    }
  }
  return Fail(Cursor);
}

std::optional<xml_token> xml_tokenizer::Value(uint8_t quote) {
  const uint8_t byte = Peek();
  if (IsWhitespace(byte)) {
    // Values are normalised whatever the content's mode.
    SkipWhitespace();
    if (Whitespace == whitespace::AfterText) {
      Whitespace = whitespace::SpacePending;
    }
    return std::nullopt;
  }
  if (byte == '&') {
    return Reference();
  }
  if (byte == quote) {
    Cursor += 1;
    State = state::Tag;
    // Trailing whitespace of the value is dropped.
    Whitespace = whitespace::AtStart;
    return std::nullopt;
  }
  if (byte == '<' || byte < 0x20) {
    return Fail(Cursor);
  }
  return TextRun([quote](uint8_t b) { return b == ' ' || b == '&' || b == '<' || b == quote; });
}

std::optional<xml_token> xml_tokenizer::Cdata() {
  const uint8_t byte = Peek();
  if (byte == ']') {
    if (Peek(1) == ']' && Peek(2) == '>') {
      Cursor += 3;
      State = state::Content;
      return xml_token::Text;
    }
    Cursor += 1;
    TokenText.push_back(u']');
    return xml_token::Text;
  }
  if (byte == '\t' || byte == '\n') {
    Cursor += 1;
    TokenText.push_back(static_cast<char16_t>(byte));
    return xml_token::Text;
  }
  if (byte == '\r') {
    Cursor += 1;
    return std::nullopt;
  }
  if (byte < 0x20) {
    return Fail(Cursor);
  }
  return TextRun([](uint8_t b) { return b == ']'; });
}

std::optional<xml_token> xml_tokenizer::Markup() {
  // One buffer's worth at most, so that the skipped bytes are counted and
  // dropped as the scan goes.
  const size_t end = std::max(End, Cursor + 1);
  while (Cursor < end) {
    const uint8_t byte = Peek();
    if (State == state::Comment && byte == '-' && Matches(1, "->")) {
      Cursor += 3;
      State = state::Content;
      return std::nullopt;
    }
    if (State == state::Instruction && byte == '?' && Peek(1) == '>') {
      Cursor += 2;
      State = state::Content;
      return std::nullopt;
    }
    if (State == state::Doctype && byte == '>') {
      Cursor += 1;
      State = state::Content;
      return std::nullopt;
    }
    // An internal subset is not supported; the end of the input leaves
    // the markup unclosed.
    if ((State == state::Doctype && byte == '[') || (byte < 0x20 && !IsWhitespace(byte))) {
      return Fail(Cursor);
    }
    Cursor += 1;
  }
  return std::nullopt;
}

xml_token xml_tokenizer::PendingSpace() {
  Whitespace = whitespace::AfterText;
  TokenText.assign(1, u' ');
  return xml_token::Text;
}

template <class Stop>
xml_token xml_tokenizer::TextRun(Stop stop) {
  if (Whitespace == whitespace::SpacePending) {
    TokenText.push_back(u' ');
  }
  if (!DecodeRun(stop)) {
    return Fail(Cursor);
  }
  Whitespace = whitespace::AfterText;
  return xml_token::Text;
}

xml_token xml_tokenizer::Reference() {
  uint32_t codePoint = 0;
  size_t length = 0;
  if (Peek(1) == '#') {
    const bool hexadecimal = Peek(2) == 'x';
    const uint32_t base = hexadecimal ? 16 : 10;
    size_t at = hexadecimal ? 3 : 2;
    const size_t firstDigit = at;
    for (int digit; (digit = DigitValue(Peek(at), hexadecimal)) >= 0; ++at) {
      // Saturates just above the largest code point: any number of
      // digits, leading zeros included, and nothing wraps.
      codePoint = std::min<uint32_t>(codePoint * base + static_cast<uint32_t>(digit), 0x110000);
    }
    if (at == firstDigit || Peek(at) != ';' || codePoint > 0x10FFFF) {
      return Fail(Cursor);
    }
    length = at + 1;
  } else {
    static constexpr struct {
      const char* Name;
      char16_t Unit;
    } Entities[] = {
        {"amp;", u'&'}, {"lt;", u'<'}, {"gt;", u'>'}, {"quot;", u'"'}, {"apos;", u'\''}};
    for (const auto& entity : Entities) {
      if (Matches(1, entity.Name)) {
        codePoint = entity.Unit;
        length = 1 + std::strlen(entity.Name);
        break;
      }
    }
    if (length == 0) {
      return Fail(Cursor);
    }
  }
  if (Whitespace == whitespace::SpacePending) {
    TokenText.push_back(u' ');
  }
  AppendCodePoint(TokenText, codePoint);
  Cursor += length;
  Whitespace = whitespace::AfterText;
  return xml_token::Text;
}

template <class Stop>
bool xml_tokenizer::DecodeRun(Stop stop) {
  for (;;) {
    // The plain ASCII part of what the buffer holds, in one piece.
    size_t runEnd = Cursor;
    while (runEnd < End) {
      const uint8_t byte = static_cast<uint8_t>(Buffer[runEnd]);
      if (byte < 0x20 || byte >= 0x80 || stop(byte)) {
        break;
      }
      ++runEnd;
    }
    TokenText.append(Buffer.begin() + static_cast<ptrdiff_t>(Cursor),
                     Buffer.begin() + static_cast<ptrdiff_t>(runEnd));
    Cursor = runEnd;
    if (Cursor == End) {
      // Every byte of the buffer is in the token text now: count them and
      // let the next read start over, so that a long run does not keep its
      // bytes twice.
      FixPosition();
      CountTo(Cursor);
      Cursor = Counted = End = 0;
    }
    const uint8_t byte = Peek();  // reads on when the buffer ran out
    if (byte < 0x20 || (byte < 0x80 && stop(byte))) {
      // The final NUL is a control byte, so every run ends by here.
      return true;
    }
    if (byte >= 0x80 && !DecodeSequence()) {
      return false;
    }
  }
}

bool xml_tokenizer::DecodeSequence() {
  const uint8_t lead = Peek();
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  uint32_t codePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;  // shorter forms are over-long
    } else if (lead == 0xED) {
      high = 0x9F;  // beyond are the surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;  // beyond is above U+10FFFF
    }
  } else {
    return false;
  }
  const uint8_t second = Peek(1);
  if (second < low || second > high) {
    return false;
  }
  codePoint = (codePoint << 6) | (second & 0x3F);
  for (size_t i = 2; i < length; ++i) {
    const uint8_t continuation = Peek(i);
    if (!IsContinuation(continuation)) {
      return false;
    }
    codePoint = (codePoint << 6) | (continuation & 0x3F);
  }
  // U+FFFE and U+FFFF are no characters.
  if (codePoint == 0xFFFE || codePoint == 0xFFFF) {
    return false;
  }
  AppendCodePoint(TokenText, codePoint);
  Cursor += length;
  return true;
}

void xml_tokenizer::ReadName() {
  while (IsXmlNameByte(Peek())) {
    TokenName.push_back(Buffer[Cursor++]);
  }
}

void xml_tokenizer::SkipWhitespace() {
  while (IsWhitespace(Peek())) {
    ++Cursor;
  }
}
