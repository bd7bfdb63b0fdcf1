// pgoutput messages decoded from hand-built bytes: every kind, then malformed input. Each input
// lives in a buffer of exactly its length, so a read past the end shows up under
// AddressSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "replication/pgoutput.h"

namespace velmor::replication {
namespace {

// Builds a message the way the server writes it: integers big-endian, strings NUL-terminated.
struct Bytes {
  // The writers only append here, so the order of calls in a chain is the order of bytes in the
  // message. The tests read this vector directly, both to decode it and to cut it.
  std::vector<char> b;
  // Each writer returns the object itself, so a whole message can be one chained expression on a
  // temporary. The chain yields an lvalue, so the bytes are copied into the table entry before the
  // temporary dies.
  Bytes& u8(uint8_t v) { return put(v, 1); }
  Bytes& u16(uint16_t v) { return put(v, 2); }
  Bytes& u32(uint32_t v) { return put(v, 4); }
  Bytes& u64(uint64_t v) { return put(v, 8); }
  Bytes& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back('\0');
    return *this;
  }
  // Writes no terminator and no length. It serves values whose length was written just before, and
  // names that are deliberately left unterminated.
  Bytes& raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // A TupleData column with a value ('t' or 'b').
  Bytes& value(char kind, const std::string& v) {
    // The length counts only the bytes of v, so "abc" as 't' becomes 't', 00 00 00 03, a, b, c.
    // Columns of kind 'n' and 'u' carry no length and are written with u8 alone.
    return u8(static_cast<uint8_t>(kind)).u32(static_cast<uint32_t>(v.size())).raw(v);
  }
  // Emits the low width bytes of v, highest first: 734 is 0x2DE, so with width 4 it gives 00 00 02
  // DE. The 64-bit parameter keeps the shift by 56 defined when width is 8.
  Bytes& put(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
};

// The explicit length is needed because the literal starts with NUL; without it the string would
// be empty.
const std::string kInt7("\0\0\0\7", 4);  // int4 7 in binary
constexpr uint32_t kRel = 16385;

// The size is passed along with the pointer, so NUL bytes inside a message do not end it early.
Result<Message> decode(const std::vector<char>& bytes) {
  return decodeMessage(std::string_view(bytes.data(), bytes.size()));
}

// A key tuple of one binary int4 and two columns the key does not cover.
Bytes& keyTuple(Bytes& b) { return b.u16(3).value('b', kInt7).u8('n').u8('n'); }

// One entry serves two tests: check runs on the decoded whole message, while the truncation test
// uses only name and bytes.
struct Valid {
  const char* name;
  Bytes bytes;
  std::function<void(const Message&)> check;
};

// An entry added here is also cut at every length and extended by one byte, so it must be a
// message that ends exactly at its last byte and has no valid shorter form. In the checks,
// std::get throws if the decoder chose another alternative, which fails the test.
std::vector<Valid> validMessages() {
  std::vector<Valid> v;
  v.push_back({"begin", Bytes().u8('B').u64(0x16B3748).u64(0x2A1F0E5B3C7D9).u32(734),
               [](const Message& m) {
                 const auto& b = std::get<Begin>(m);
                 EXPECT_EQ(b.finalLsn, 0x16B3748u);
                 EXPECT_EQ(b.commitTime, 0x2A1F0E5B3C7D9);
                 EXPECT_EQ(b.xid, 734u);
               }});
  // The zero after the tag is a separate byte before the two positions. Those differ in their last
  // byte, 00 against 48, so swapping them would be noticed.
  v.push_back({"commit", Bytes().u8('C').u8(0).u64(0x16B3700).u64(0x16B3748).u64(1234567),
               [](const Message& m) {
                 const auto& c = std::get<Commit>(m);
                 EXPECT_EQ(c.commitLsn, 0x16B3700u);
                 EXPECT_EQ(c.endLsn, 0x16B3748u);
                 EXPECT_EQ(c.commitTime, 1234567);
               }});
  v.push_back({"relation",
               Bytes()
                   .u8('R').u32(kRel).str("public").str("rides").u8('f').u16(3)
                   .u8(1).str("id").u32(23).u32(0xFFFFFFFF)
                   .u8(0).str("name").u32(25).u32(0xFFFFFFFF)
                   .u8(0).str("code").u32(1043).u32(36),
               [](const Message& m) {
                 const auto& r = std::get<Relation>(m);
                 EXPECT_EQ(r.oid, kRel);
                 EXPECT_EQ(r.nspname, "public");
                 EXPECT_EQ(r.relname, "rides");
                 EXPECT_EQ(r.replicaIdentity, 'f');
                 // A fatal assertion returns from the lambda, so the indexing below runs only when
                 // all three columns exist.
                 ASSERT_EQ(r.columns.size(), 3u);
                 EXPECT_EQ(r.columns[0].name, "id");
                 EXPECT_TRUE(r.columns[0].key);
                 EXPECT_EQ(r.columns[0].typeOid, 23u);
                 // The four FF bytes must be read as a signed number, giving -1 rather than
                 // 4294967295.
                 EXPECT_EQ(r.columns[0].typeMod, -1);
                 EXPECT_FALSE(r.columns[1].key);
                 EXPECT_EQ(r.columns[2].name, "code");
                 EXPECT_EQ(r.columns[2].typeOid, 1043u);
                 EXPECT_EQ(r.columns[2].typeMod, 36);
               }});
  // The last two columns are a single byte each, so a decoder that expected a length after 'n' or
  // 'u' would run out of input.
  v.push_back({"insert with every column kind",
               Bytes().u8('I').u32(kRel).u8('N').u16(4).value('b', kInt7).value('t', "abc")
                   .u8('n').u8('u'),
               [](const Message& m) {
                 const auto& i = std::get<Insert>(m);
                 EXPECT_EQ(i.relOid, kRel);
                 ASSERT_EQ(i.newTuple.size(), 4u);
                 EXPECT_EQ(i.newTuple[0].kind, Column::Kind::kBinary);
                 EXPECT_EQ(i.newTuple[0].data, kInt7);
                 EXPECT_EQ(i.newTuple[1].kind, Column::Kind::kText);
                 EXPECT_EQ(i.newTuple[1].data, "abc");
                 EXPECT_EQ(i.newTuple[2].kind, Column::Kind::kNull);
                 EXPECT_EQ(i.newTuple[3].kind, Column::Kind::kUnchangedToast);
               }});
  v.push_back({"insert of an empty text and no columns",
               Bytes().u8('I').u32(kRel).u8('N').u16(1).value('t', ""),
               [](const Message& m) {
                 const auto& i = std::get<Insert>(m);
                 ASSERT_EQ(i.newTuple.size(), 1u);
                 // A length of zero is a present but empty text value, which has to stay distinct
                 // from a null column.
                 EXPECT_EQ(i.newTuple[0].kind, Column::Kind::kText);
                 EXPECT_EQ(i.newTuple[0].data, "");
               }});
  v.push_back({"update without the old row",
               Bytes().u8('U').u32(kRel).u8('N').u16(2).value('b', kInt7).value('t', "new"),
               [](const Message& m) {
                 const auto& u = std::get<Update>(m);
                 EXPECT_EQ(u.relOid, kRel);
                 // With no 'K' or 'O' marker before the new row, the kind stays zero and the old
                 // tuple is empty.
                 EXPECT_EQ(u.oldKind, 0);
                 EXPECT_TRUE(u.oldTuple.empty());
                 ASSERT_EQ(u.newTuple.size(), 2u);
                 EXPECT_EQ(u.newTuple[1].data, "new");
               }});
  {
    Bytes b;
    // The inner chain runs first and writes the header up to 'K', keyTuple appends the old key,
    // and the outer chain continues with 'N' and the new row. All of it lands in the same b.
    keyTuple(b.u8('U').u32(kRel).u8('K')).u8('N').u16(3).value('b', kInt7).value('t', "x").u8('u');
    v.push_back({"update of the key", b, [](const Message& m) {
                   const auto& u = std::get<Update>(m);
                   EXPECT_EQ(u.oldKind, 'K');
                   ASSERT_EQ(u.oldTuple.size(), 3u);
                   EXPECT_EQ(u.oldTuple[0].data, kInt7);
                   EXPECT_EQ(u.oldTuple[1].kind, Column::Kind::kNull);
                   ASSERT_EQ(u.newTuple.size(), 3u);
                   EXPECT_EQ(u.newTuple[2].kind, Column::Kind::kUnchangedToast);
                 }});
  }
  v.push_back({"update with the old row",
               Bytes().u8('U').u32(kRel).u8('O').u16(1).value('t', "old").u8('N').u16(1)
                   .value('t', "new"),
               [](const Message& m) {
                 const auto& u = std::get<Update>(m);
                 EXPECT_EQ(u.oldKind, 'O');
                 // at() throws on a missing column, so no size check is needed before it.
                 EXPECT_EQ(u.oldTuple.at(0).data, "old");
                 EXPECT_EQ(u.newTuple.at(0).data, "new");
               }});
  {
    Bytes b;
    keyTuple(b.u8('D').u32(kRel).u8('K'));
    v.push_back({"delete by key", b, [](const Message& m) {
                   const auto& d = std::get<Delete>(m);
                   EXPECT_EQ(d.relOid, kRel);
                   EXPECT_EQ(d.oldKind, 'K');
                   ASSERT_EQ(d.oldTuple.size(), 3u);
                   EXPECT_EQ(d.oldTuple[0].data, kInt7);
                 }});
  }
  v.push_back({"delete with the old row",
               Bytes().u8('D').u32(kRel).u8('O').u16(2).value('b', kInt7).value('t', "gone"),
               [](const Message& m) {
                 const auto& d = std::get<Delete>(m);
                 EXPECT_EQ(d.oldKind, 'O');
                 EXPECT_EQ(d.oldTuple.at(1).data, "gone");
               }});
  // The relation count precedes the options byte, and the ids follow it. Comparing whole vectors
  // checks the count and the order together.
  v.push_back({"truncate", Bytes().u8('T').u32(2).u8(3).u32(kRel).u32(kRel + 7),
               [](const Message& m) {
                 const auto& t = std::get<Truncate>(m);
                 EXPECT_EQ(t.relOids, (std::vector<uint32_t>{kRel, kRel + 7}));
                 EXPECT_EQ(t.options, 3);
               }});
  return v;
}

TEST(PgoutputTest, DecodesEveryKind) {
  for (const auto& c : validMessages()) {
    // The checks do not know which entry they belong to, so the trace adds its name to their
    // failures.
    SCOPED_TRACE(c.name);
    auto m = decode(c.bytes.b);
    // The value may be dereferenced only after this passes; a failure here ends the whole test,
    // not just this entry.
    ASSERT_TRUE(m.ok()) << m.error();
    c.check(*m);
  }
}

TEST(PgoutputTest, IgnoresTypesOriginsAndLogicalMessages) {
  const std::vector<Bytes> inputs = {
      Bytes().u8('Y').u32(16400).str("public").str("mood"),
      Bytes().u8('O').u64(0x1000).str("other_node"),
      Bytes().u8('M').u8(1).u64(0x1000).str("prefix").u32(2).raw("hi"),
  };
  for (const auto& in : inputs) {
    auto m = decode(in.b);
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_TRUE(std::holds_alternative<Ignored>(*m));
    // The tag must be the message's own first byte, so the three ignored kinds remain
    // distinguishable.
    EXPECT_EQ(std::get<Ignored>(*m).tag, in.b[0]);
  }
}

// Cut anywhere, or with a byte too many, a message is an error, not a shorter message.
TEST(PgoutputTest, TruncatedOrOverlongMessagesFail) {
  for (const auto& c : validMessages()) {
    // Runs from the empty message to one byte short of the whole. The 21-byte begin message, for
    // instance, is tried at lengths 0 to 20.
    for (std::size_t len = 0; len < c.bytes.b.size(); ++len) {
      // The prefix is copied to its own vector, so the bytes that were cut off do not sit right
      // behind it.
      std::vector<char> cut(c.bytes.b.begin(), c.bytes.b.begin() + static_cast<long>(len));
      auto m = decode(cut);
      EXPECT_FALSE(m.ok()) << c.name << " cut to " << len << " bytes decoded";
    }
    auto longer = c.bytes.b;
    longer.push_back('\0');
    auto m = decode(longer);
    ASSERT_FALSE(m.ok()) << c.name << " with a trailing byte decoded";
    // The wording matters: the extra byte must be rejected as left over after a complete message,
    // not for some other reason.
    EXPECT_NE(m.error().find("trailing"), std::string::npos) << m.error();
  }
}

TEST(PgoutputTest, MalformedMessagesFailNamingTheFault) {
  // error is a fragment that the decoder's message must contain, not its full text.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  // The counts sit on both sides of the sign limit: 0x8000 is -32768 as a signed 16-bit number and
  // must be called negative, while 0x7FFF is 32767 and must fail because the bytes run out.
  const Case cases[] = {
      {"unknown message kind", Bytes().u8('Z').u32(1), "unknown message kind 'Z'"},
      {"unknown column kind", Bytes().u8('I').u32(kRel).u8('N').u16(1).u8('x').u32(0),
       "unknown tuple column kind 'x'"},
      {"insert marked as a key", Bytes().u8('I').u32(kRel).u8('K').u16(0), "expected tuple marker 'N'"},
      {"unknown update marker", Bytes().u8('U').u32(kRel).u8('X').u16(0), "unknown update tuple marker"},
      {"update without its new row", Bytes().u8('U').u32(kRel).u8('K').u16(0).u8('K').u16(0),
       "expected tuple marker 'N'"},
      {"delete marked as new", Bytes().u8('D').u32(kRel).u8('N').u16(0), "unknown delete tuple marker"},
      {"negative column length", Bytes().u8('I').u32(kRel).u8('N').u16(1).u8('t').u32(0xFFFFFFFF),
       "negative column length"},
      {"negative column count", Bytes().u8('I').u32(kRel).u8('N').u16(0x8000), "negative tuple column count"},
      {"column count beyond the bytes", Bytes().u8('I').u32(kRel).u8('N').u16(0x7FFF).u8('n'),
       "truncated tuple"},
      {"column length beyond the bytes", Bytes().u8('I').u32(kRel).u8('N').u16(1).u8('b').u32(0x7FFFFFFF).raw("ab"),
       "truncated column value"},
      {"relation columns beyond the bytes", Bytes().u8('R').u32(kRel).str("s").str("t").u8('d').u16(0x7FFF),
       "truncated relation columns"},
      {"unterminated relation name", Bytes().u8('R').u32(kRel).str("public").raw("rid"),
       "unterminated relation name"},
      {"relations beyond the bytes", Bytes().u8('T').u32(0x7FFFFFFF).u8(0).u32(kRel),
       "truncated relation list"},
      {"negative relation count", Bytes().u8('T').u32(0xFFFFFFFF).u8(0), "negative relation count"},
  };
  // Empty input has no kind byte at all; only the failure is checked, not its wording.
  EXPECT_FALSE(decode({}).ok());
  for (const auto& c : cases) {
    auto m = decode(c.bytes.b);
    ASSERT_FALSE(m.ok()) << c.name << " decoded";
    EXPECT_NE(m.error().find(c.error), std::string::npos) << c.name << ": " << m.error();
  }
}

}  // namespace
}  // namespace velmor::replication
