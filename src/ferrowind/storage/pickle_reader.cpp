/*
 * Interprets a pickle opcode stream with a value stack, a stack of marks and a memo, building
 * shared PickleValue nodes. run() reads one opcode at a time and hands it to step(). After the
 * STOP opcode it requires that every input byte was consumed and that exactly one value remains
 * with no open mark. Marks record stack heights, and floor() keeps pop and top from reaching below
 * the newest mark. Every failure, including truncation and the size limits, throws
 * PickleFormatError through fail().
 */
#include "ferrowind/storage/pickle_reader.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <map>

namespace ferrowind::storage {

namespace {

// Counts every push over the whole read, memo re-pushes and DUP included, and also caps memo
// indices.
constexpr std::size_t MAX_VALUES = 20'000'000;
// Bounds the live stack depth, not the total number of values.
constexpr std::size_t MAX_STACK = 100'000;

using Kind = PickleValue::Kind;

PicklePtr make(Kind kind) {
  auto v = std::make_shared<PickleValue>();
  v->kind = kind;
  return v;
}

// Appends the UTF-8 form of a code point (precondition: <= 0x10FFFF).
void append_utf8(std::string& out, std::uint32_t cp) {
  // One to four bytes by range; for example 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for a non-hex character; every caller turns that into a failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  PicklePtr run() {
    while (true) {
      // take(1) throws "truncated" if the stream ends before STOP, so the loop ends only at '.' or
      // by an exception.
      const auto op = static_cast<unsigned char>(take(1)[0]);
      if (op == '.') break;
      step(op);
    }
    if (pos_ != data_.size()) fail("bytes after the end of the pickle");
    if (stack_.size() != 1 || !marks_.empty()) fail("unbalanced stack at the end");
    return stack_.back();
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw PickleFormatError("not a readable state pickle: " + what);
  }

  std::string_view take(std::size_t n) {
    // Written as a comparison against the bytes left, so a huge n cannot overflow pos_ + n; pos_
    // never exceeds data_.size().
    if (n > data_.size() - pos_) fail("truncated");
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // Returns the text up to, but not including, the newline and moves past it; input with no
  // newline left fails.
  std::string_view line() {
    const std::size_t end = data_.find('\n', pos_);
    if (end == std::string_view::npos) fail("truncated line");
    std::string_view out = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }
  // Little-endian, n at most 8; the bytes 01 02 give 0x0201 = 513.
  std::uint64_t le(std::size_t n) {
    std::string_view b = take(n);
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }
  // The declared length is checked against the bytes left before anything is allocated or copied,
  // so a forged huge length fails at once.
  std::size_t length(std::size_t width) {
    const std::uint64_t n = le(width);
    if (n > data_.size() - pos_) fail("length past the end");
    return static_cast<std::size_t>(n);
  }

  void push(PicklePtr v) {
    // Both limits are checked before the push, so a failing input never grows the stack past them.
    if (++values_ > MAX_VALUES || stack_.size() >= MAX_STACK) fail("too large");
    stack_.push_back(std::move(v));
  }
  PicklePtr pop() {
    // Values below the newest mark cannot be popped, so an opcode inside a marked group cannot
    // consume what precedes the mark.
    if (stack_.size() <= floor()) fail("stack underflow");
    PicklePtr v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  PicklePtr& top() {
    if (stack_.size() <= floor()) fail("stack underflow");
    return stack_.back();
  }
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  // The values pushed since the last mark, removing them and the mark.
  std::vector<PicklePtr> pop_mark() {
    if (marks_.empty()) fail("no mark");
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    std::vector<PicklePtr> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
    stack_.resize(mark);
    return items;
  }

  void push_int(std::int64_t v) {
    auto p = make(Kind::integer);
    p->integer = v;
    push(p);
  }
  void push_string(Kind kind, std::string s) {
    auto p = make(kind);
    p->string = std::move(s);
    push(p);
  }
  void push_seq(Kind kind, std::vector<PicklePtr> items) {
    auto p = make(kind);
    p->items = std::move(items);
    push(p);
  }

  static std::int64_t parse_decimal(std::string_view text) {
    // Strips the protocol 0 long suffix 'L' and a leading '+', which from_chars does not accept.
    // Empty text, any other character, or a value outside int64 fails.
    if (!text.empty() && text.back() == 'L') text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) fail("bad integer");
    return v;
  }
  std::int64_t signed_le(std::size_t n) {
    // A zero-length LONG1/LONG4 body means 0; bodies over 8 bytes are refused as beyond 64 bits.
    if (n == 0) return 0;
    if (n > 8) fail("integer too large");
    std::string_view b = take(n);
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    // Sign-extends from the top byte: bytes 00 FF give 0xFF00, bit 7 of FF is set, so the high
    // bits are filled and the result is -256.
    if (n < 8 && (static_cast<unsigned char>(b[n - 1]) & 0x80)) v |= ~0ULL << (8 * n);
    return static_cast<std::int64_t>(v);
  }

  // The body of a quoted repr() of a byte string, as protocol 0 writes it.
  static std::string unquote(std::string_view text) {
    // Both ends must be the same quote character, single or double; anything else fails before
    // unescaping.
    if (text.size() < 2 || text.front() != text.back() || (text.front() != '\'' && text.front() != '"'))
      fail("bad quoted string");
    text = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\') {
        out += text[i];
        continue;
      }
      if (++i >= text.size()) fail("bad escape");
      const char c = text[i];
      switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': case '\'': case '"': out += c; break;
        case 'x': {
          // i sits on 'x'; exactly two hex digits must follow, at i+1 and i+2.
          if (i + 2 >= text.size()) fail("bad escape");
          const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
          if (hi < 0 || lo < 0) fail("bad escape");
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          break;
        }
        default: {
          // Any escape letter not handled above must start an octal run, otherwise the string is
          // refused.
          if (c < '0' || c > '7') fail("bad escape");
          int v = 0, digits = 0;
          while (digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7') {
            v = v * 8 + (text[i] - '0');
            ++i;
            ++digits;
          }
          // The digit loop stopped one past the last digit and the for loop will step again, so i
          // is moved back; "\101" yields 65, 'A'.
          --i;
          // Up to three octal digits can reach 511; only the low byte is kept.
          out += static_cast<char>(v & 0xff);
        }
      }
    }
    return out;
  }

  // Protocol 0 text: latin-1 bytes with \uXXXX and \UXXXXXXXX escapes, to UTF-8.
  static std::string raw_unicode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      // A backslash not followed by u or U is kept as a literal character.
      if (b == '\\' && i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
        const std::size_t digits = text[i + 1] == 'u' ? 4 : 8;
        if (i + 2 + digits > text.size()) fail("bad unicode escape");
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          const int h = hex_value(text[i + 2 + k]);
          if (h < 0) fail("bad unicode escape");
          cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        if (cp > 0x10FFFF) fail("bad unicode escape");
        append_utf8(out, cp);
        // Together with the loop's own ++i this skips the backslash, the letter and all digits.
        i += 1 + digits;
      } else {
        // Every other byte is taken as a latin-1 code point, so byte 0xE9 becomes the two UTF-8
        // bytes C3 A9.
        append_utf8(out, b);
      }
    }
    return out;
  }

  void memo_put(std::uint64_t index) {
    if (index > MAX_VALUES) fail("memo index too large");
    // Stores the top value without popping it, sharing the node; an existing index is overwritten.
    memo_[index] = top();
  }
  void memo_get(std::uint64_t index) {
    auto it = memo_.find(index);
    if (it == memo_.end()) fail("unknown memo entry");
    // Pushes the same node again, so one value can appear in several containers.
    push(it->second);
  }

  void add_items(PicklePtr& target, std::vector<PicklePtr> items) {
    // Sets accept appends here, so both APPENDS and ADDITEMS land in this check.
    if (target->kind == Kind::list || target->kind == Kind::set) {
      for (auto& item : items) target->items.push_back(std::move(item));
    } else {
      fail("append to a value that is not a list");
    }
  }
  void set_items(std::vector<PicklePtr> items) {
    if (items.size() % 2 != 0) fail("odd number of dictionary items");
    PicklePtr& dict = top();
    if (dict->kind != Kind::dict) fail("set item on a value that is not a dict");
    // Keys and values are appended alternately; nothing here merges duplicate keys.
    for (auto& item : items) dict->items.push_back(std::move(item));
  }

  void step(unsigned char op) {
    switch (op) {
      // The protocol number and the 8-byte frame length are read past but otherwise unused.
      case 0x80: take(1); break;        // PROTO
      case 0x95: take(8); break;        // FRAME
      // A mark records the current stack height, later used by floor() and pop_mark().
      case '(': marks_.push_back(stack_.size()); break;
      case '0': pop(); break;
      case '1': pop_mark(); break;
      // DUP pushes the same pointer, not a copy.
      case '2': push(top()); break;
      case 'N': push(make(Kind::none)); break;
      case 0x88: case 0x89: {
        auto p = make(Kind::boolean);
        p->boolean = op == 0x88;
        push(p);
        break;
      }
      case 'I': {
        std::string_view text = line();
        // Protocol 0 writes True and False as I01 and I00, so these two texts become booleans
        // rather than integers.
        if (text == "00" || text == "01") {
          auto p = make(Kind::boolean);
          p->boolean = text == "01";
          push(p);
        } else {
          push_int(parse_decimal(text));
        }
        break;
      }
      case 'L': push_int(parse_decimal(line())); break;
      // The 4-byte form is signed, while the 1- and 2-byte forms below are unsigned.
      case 'J': push_int(static_cast<std::int32_t>(le(4))); break;
      case 'K': push_int(static_cast<std::int64_t>(le(1))); break;
      case 'M': push_int(static_cast<std::int64_t>(le(2))); break;
      // The length byte (LONG1) or 4-byte length (LONG4) is checked against the bytes left, and
      // signed_le then refuses more than 8 bytes.
      case 0x8a: push_int(signed_le(static_cast<std::size_t>(le(1)))); break;
      case 0x8b: push_int(signed_le(length(4))); break;
      case 'F': {
        std::string text(line());
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(text.c_str(), &end);
        // The whole line must be consumed by strtod; trailing text or an empty line fails.
        if (text.empty() || end != text.c_str() + text.size()) fail("bad float");
        auto p = make(Kind::floating);
        p->floating = v;
        push(p);
        break;
      }
      case 'G': {
        // This 8-byte float is big-endian, unlike the little-endian integers, and is reinterpreted
        // bit for bit.
        const std::uint64_t bits = [&] {
          std::string_view b = take(8);
          std::uint64_t v = 0;
          for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
          return v;
        }();
        auto p = make(Kind::floating);
        p->floating = std::bit_cast<double>(bits);
        push(p);
        break;
      }
      // These opcodes all yield bytes: a quoted repr line, or raw bodies with 1-, 4- or 8-byte
      // lengths.
      case 'S': push_string(Kind::bytes, unquote(line())); break;
      case 'T': push_string(Kind::bytes, std::string(take(length(4)))); break;
      case 'U': push_string(Kind::bytes, std::string(take(length(1)))); break;
      case 'B': push_string(Kind::bytes, std::string(take(length(4)))); break;
      case 'C': push_string(Kind::bytes, std::string(take(length(1)))); break;
      case 0x8e: push_string(Kind::bytes, std::string(take(length(8)))); break;
      case 'V': push_string(Kind::text, raw_unicode(line())); break;
      // Text bodies are copied as the UTF-8 the stream carries; only protocol 0 text is converted.
      case 'X': push_string(Kind::text, std::string(take(length(4)))); break;
      case 0x8c: push_string(Kind::text, std::string(take(length(1)))); break;
      case 0x8d: push_string(Kind::text, std::string(take(length(8)))); break;
      case ']': push(make(Kind::list)); break;
      case ')': push(make(Kind::tuple)); break;
      case '}': push(make(Kind::dict)); break;
      case 0x8f: push(make(Kind::set)); break;
      case 'l': push_seq(Kind::list, pop_mark()); break;
      case 't': push_seq(Kind::tuple, pop_mark()); break;
      case 0x91: push_seq(Kind::set, pop_mark()); break;
      case 0x85: case 0x86: case 0x87: {
        // TUPLE1 to TUPLE3 need no mark: 0x86 gives n = 2 and takes the top two values, which must
        // lie above the newest mark.
        const std::size_t n = op - 0x84u;
        if (stack_.size() < floor() + n) fail("stack underflow");
        std::vector<PicklePtr> items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        stack_.resize(stack_.size() - n);
        push_seq(Kind::tuple, std::move(items));
        break;
      }
      case 'd': {
        std::vector<PicklePtr> items = pop_mark();
        // The dict is pushed first so that set_items can find it on top.
        push(make(Kind::dict));
        set_items(std::move(items));
        break;
      }
      case 'a': {
        PicklePtr item = pop();
        // APPEND pops one item and adds it to the list or set now on top.
        add_items(top(), {std::move(item)});
        break;
      }
      case 'e': case 0x90: {
        std::vector<PicklePtr> items = pop_mark();
        add_items(top(), std::move(items));
        break;
      }
      case 's': {
        PicklePtr value = pop();
        // SETITEM pops the value first, then the key, since the key was pushed first.
        PicklePtr key = pop();
        set_items({std::move(key), std::move(value)});
        break;
      }
      case 'u': set_items(pop_mark()); break;
      case 'p': {
        const std::int64_t index = parse_decimal(line());
        if (index < 0) fail("bad memo index");
        memo_put(static_cast<std::uint64_t>(index));
        break;
      }
      case 'q': memo_put(le(1)); break;
      case 'r': memo_put(le(4)); break;
      // MEMOIZE uses the memo's size as the next index, matching the writer when indices are dense
      // from 0.
      case 0x94: memo_put(memo_.size()); break;
      case 'g': {
        const std::int64_t index = parse_decimal(line());
        if (index < 0) fail("bad memo index");
        memo_get(static_cast<std::uint64_t>(index));
        break;
      }
      case 'h': memo_get(le(1)); break;
      case 'j': memo_get(le(4)); break;
      default:
        // Every opcode not listed, including those that name classes or call functions, ends the
        // read.
        fail("unsupported opcode " + std::to_string(op));
    }
  }

  // A view only: the caller's buffer must outlive the Reader, which read_pickle guarantees by
  // running it within one expression.
  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
  std::vector<PicklePtr> stack_;
  std::vector<std::size_t> marks_;
  std::map<std::uint64_t, PicklePtr> memo_;
};

}  // namespace

PicklePtr read_pickle(std::string_view data) { return Reader(data).run(); }

}  // namespace ferrowind::storage
