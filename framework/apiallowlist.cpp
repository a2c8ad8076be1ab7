/*
 * Turns the configuration's semicolon-separated whitelist into IPv4 entries and checks a client
 * address against them. Every address, from the list or from the client, goes through
 * IPToLongWord, which packs four dot-separated decimal parts into one 32-bit number with the first
 * part highest; ReadDecimal reads each part. ParseAllowedIPs sorts each item once into a range,
 * subnet or single address, and IsIPAllowed then compares the numeric client address with each
 * entry in list order.
 */
#include "framework/apiallowlist.h"

#include <string>

#include "platform/asciitext.h"

namespace {

// A decimal number that fits 32 signed bits, with an optional sign.
bool ReadDecimal(std::string_view text, int32_t& value) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  if (pos == text.size()) return false;
  int64_t result = 0;
  for (; pos < text.size(); ++pos) {
    if (text[pos] < '0' || text[pos] > '9') return false;
    result = result * 10 + (text[pos] - '0');
    // The bound 2^31 keeps the 64-bit sum from overflowing on long digit runs while still letting
    // "-2147483648" through; a positive 2147483648 is turned away by the range check below.
    if (result > 2147483648LL) return false;
  }
  if (negative) result = -result;
  if (result > INT32_MAX || result < INT32_MIN) return false;
  value = static_cast<int32_t>(result);
  return true;
}

}  // namespace

uint32_t IPToLongWord(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Every dot splits, empty parts included: "1..2.3" gives four parts, while "1.2.3.4." gives five
  // and so 0.
  while (true) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return 0;
  uint32_t result = 0;
  for (auto part : parts) {
    int32_t value = 0;
    if (!ReadDecimal(part, value)) value = 0;
    result = (result << 8) | static_cast<uint32_t>(value);
  }
  return result;
}

TIPEntryList ParseAllowedIPs(std::string_view list) {
  TIPEntryList entries;
  size_t start = 0;
  // The <= lets the item after the last semicolon be read; empty items, as from ";;" or a trailing
  // ";", are skipped.
  while (start <= list.size()) {
    size_t semicolon = list.find(';', start);
    if (semicolon == std::string_view::npos) semicolon = list.size();
    const std::string_view item = platform::Trim(list.substr(start, semicolon - start));
    start = semicolon + 1;
    if (item.empty()) continue;

    TIPEntry entry;
    const size_t dash = item.find('-');
    const size_t slash = item.find('/');
    // An item with both a dash and a slash is read as a subnet.
    if (dash != std::string_view::npos && slash == std::string_view::npos) {
      // "192.168.1.10-20": the last octet ranges; the prefix is everything up
      // to the last dot, so "a.b.c.d-e.f.g.h" yields addresses of 0.
      entry.Kind = ekRange;
      const size_t lastDot = item.rfind('.');
      const std::string prefix(lastDot == std::string_view::npos ? std::string_view()
                                                                 : item.substr(0, lastDot + 1));
      const size_t fromStart = lastDot == std::string_view::npos ? 0 : lastDot + 1;
      const std::string_view first =
          fromStart < dash ? item.substr(fromStart, dash - fromStart) : std::string_view();
      entry.RangeStart = IPToLongWord(prefix + std::string(first));
      entry.RangeEnd = IPToLongWord(prefix + std::string(item.substr(dash + 1)));
    } else if (slash != std::string_view::npos) {
      entry.Kind = ekSubnet;
      int32_t bits = 24;
      // A missing or unreadable prefix length means /24, and one outside 0..32 means /32; "/8"
      // gives the mask 0xFF000000.
      if (!ReadDecimal(item.substr(slash + 1), bits)) bits = 24;
      if (bits < 0 || bits > 32) bits = 32;
      entry.Mask = bits == 0 ? 0 : static_cast<uint32_t>(0xFFFFFFFFull << (32 - bits));
      entry.Network = IPToLongWord(item.substr(0, slash)) & entry.Mask;
    } else {
      entry.Kind = ekSingle;
      entry.Address = IPToLongWord(item);
    }
    entries.push_back(entry);
  }
  return entries;
}

bool IsIPAllowed(const TIPEntryList& list, std::string_view remoteAddress) {
  const uint32_t address = IPToLongWord(remoteAddress);
  for (const auto& entry : list) {
    switch (entry.Kind) {
      case ekSingle:
        if (address == entry.Address) return true;
        break;
      case ekRange:
        if (entry.RangeStart <= address && address <= entry.RangeEnd) return true;
        break;
      case ekSubnet:
        if ((address & entry.Mask) == entry.Network) return true;
        break;
    }
  }
  return false;
}
