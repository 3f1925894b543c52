// DNS messages as a querier writes them, and a plain decoder of the responder's datagrams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mdnstest {

// A name in wire form, uncompressed ("a.b.local" -> 1a 1b 5local 0).
inline std::string wireName(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out += static_cast<char>(dot - start);
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

inline void put16(std::string& out, unsigned value) {
  out += static_cast<char>(value >> 8 & 0xff);
  out += static_cast<char>(value & 0xff);
}

inline void put32(std::string& out, uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xffff);
}

// A question in wire form.
inline std::string question(const std::string& name, unsigned type, unsigned klass = 1) {
  std::string out = wireName(name);
  put16(out, type);
  put16(out, klass);
  return out;
}

// A resource record in wire form with its data.
inline std::string record(const std::string& name, unsigned type, uint32_t ttl,
                          const std::string& data, unsigned klass = 1) {
  std::string out = wireName(name);
  put16(out, type);
  put16(out, klass);
  put32(out, ttl);
  put16(out, static_cast<unsigned>(data.size()));
  return out + data;
}

// SRV data: priority, weight, port and the target.
inline std::string srvData(unsigned port, const std::string& target, unsigned priority = 0,
                           unsigned weight = 0) {
  std::string out;
  put16(out, priority);
  put16(out, weight);
  put16(out, port);
  return out + wireName(target);
}

// A header with the counts, then the sections' bytes as given.
inline std::string message(unsigned id, unsigned flags, unsigned questions, unsigned answers,
                           unsigned authority, const std::string& body, unsigned additional = 0) {
  std::string out;
  for (unsigned word : {id, flags, questions, answers, authority, additional}) put16(out, word);
  return out + body;
}

// One decoded record: "name type class ttl data" with names dotted and lower-case kept.
struct Record {
  int section = 0;  // 0 question, 1 answer, 2 authority, 3 additional
  std::string name;
  unsigned type = 0;
  unsigned klass = 0;
  uint32_t ttl = 0;
  std::string data;  // PTR: the target; SRV: "port target"; A: dotted quad; TXT: hex
};

// A decoded datagram; ok is false when it did not decode.
struct Decoded {
  bool ok = false;
  unsigned id = 0;
  unsigned flags = 0;
  std::vector<Record> records;
  size_t maxLabel = 0;  // the longest label met
};

inline bool readName(const std::string& m, size_t& pos, std::string& out, size_t& maxLabel) {
  size_t at = pos;
  bool jumped = false;
  int hops = 0;
  out.clear();
  for (;;) {
    if (at >= m.size()) return false;
    const uint8_t len = static_cast<uint8_t>(m[at]);
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= m.size() || ++hops > 20) return false;
      if (!jumped) pos = at + 2;
      jumped = true;
      at = static_cast<size_t>(len & 0x3F) << 8 | static_cast<uint8_t>(m[at + 1]);
      continue;
    }
    if (len & 0xC0) return false;
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    if (at + 1 + len > m.size()) return false;
    if (!out.empty()) out += '.';
    out += m.substr(at + 1, len);
    if (len > maxLabel) maxLabel = len;
    at += 1 + len;
  }
}

inline Decoded decode(const std::string& m) {
  Decoded d;
  if (m.size() < 12) return d;
  auto get16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(m[at]) << 8 | static_cast<uint8_t>(m[at + 1]));
  };
  d.id = get16(0);
  d.flags = get16(2);
  size_t pos = 12;
  for (int section = 0; section < 4; ++section) {
    for (unsigned n = get16(4 + 2 * section); n > 0; --n) {
      Record r;
      r.section = section;
      if (!readName(m, pos, r.name, d.maxLabel) || pos + 4 > m.size()) return d;
      r.type = get16(pos);
      r.klass = get16(pos + 2);
      pos += 4;
      if (section > 0) {
        if (pos + 6 > m.size()) return d;
        r.ttl = get16(pos) << 16 | get16(pos + 2);
        const size_t length = get16(pos + 4);
        pos += 6;
        if (pos + length > m.size()) return d;
        size_t at = pos;
        if (r.type == 12) {
          if (!readName(m, at, r.data, d.maxLabel)) return d;
        } else if (r.type == 33 && length >= 7) {
          at += 6;
          std::string target;
          if (!readName(m, at, target, d.maxLabel)) return d;
          r.data = std::to_string(get16(pos + 4)) + " " + target;
        } else if (r.type == 1 && length == 4) {
          for (int i = 0; i < 4; ++i)
            r.data += (i ? "." : "") + std::to_string(static_cast<uint8_t>(m[pos + i]));
        } else {
          static const char* digits = "0123456789abcdef";
          for (size_t i = 0; i < length; ++i) {
            r.data += digits[static_cast<uint8_t>(m[pos + i]) >> 4];
            r.data += digits[static_cast<uint8_t>(m[pos + i]) & 15];
          }
        }
        pos += length;
      }
      d.records.push_back(r);
    }
  }
  d.ok = pos == m.size();
  return d;
}

// The records of a decoded datagram as lines "S name type class ttl data".
inline std::string lines(const Decoded& d) {
  std::string out;
  for (const Record& r : d.records) {
    out += std::to_string(r.section) + " " + r.name + " " + std::to_string(r.type) + " " +
           std::to_string(r.klass) + " " + std::to_string(r.ttl) + " " + r.data + "\n";
  }
  return out;
}

}  // namespace mdnstest
