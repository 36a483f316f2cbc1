// Error codes of the strict JSON reader, shared by its translation units.
//
// Internal to json_read*.cpp.
#pragma once

namespace quillmar::json::read_codes {

// Positions follow one rule throughout: an error found on a byte already
// consumed is reported at that byte; an error found by looking at the next
// byte is reported at the byte looked at.
enum Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

inline const char* code_text(int code) {
  switch (code) {
    case EofWhileParsingList: return "EOF while parsing a list";
    case EofWhileParsingObject: return "EOF while parsing an object";
    case EofWhileParsingString: return "EOF while parsing a string";
    case EofWhileParsingValue: return "EOF while parsing a value";
    case ExpectedColon: return "expected `:`";
    case ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ExpectedSomeIdent: return "expected ident";
    case ExpectedSomeValue: return "expected value";
    case InvalidEscape: return "invalid escape";
    case InvalidNumber: return "invalid number";
    case NumberOutOfRange: return "number out of range";
    case InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ControlCharacterWhileParsingString: return "control character (\\u0000-\\u001F) found while parsing a string";
    case KeyMustBeAString: return "key must be a string";
    case LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case TrailingComma: return "trailing comma";
    case TrailingCharacters: return "trailing characters";
    case UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

inline bool is_eof_code(int code) {
  return code == EofWhileParsingList || code == EofWhileParsingObject || code == EofWhileParsingString ||
         code == EofWhileParsingValue;
}

}  // namespace quillmar::json::read_codes
