#pragma once
// The client address allow list of the API server: single addresses, ranges
// and subnets of IPv4 addresses, read from the configuration's whitelist.

#include <cstdint>
#include <string_view>
#include <vector>

enum TEntryKind : int32_t { ekSingle = 0, ekRange = 1, ekSubnet = 2 };

// One allow-list item; addresses hold the first octet in the highest byte.
struct TIPEntry {
  TEntryKind Kind = ekSingle;
  uint32_t Address = 0;
  uint32_t RangeStart = 0;
  uint32_t RangeEnd = 0;
  uint32_t Network = 0;
  uint32_t Mask = 0;
};
using TIPEntryList = std::vector<TIPEntry>;

// "a.b.c.d" as a number; 0 unless the text has exactly four "."-separated
// parts. Parts are not range-checked: a part above 255 spills into the octets
// above it, and a part that is no number counts as 0.
uint32_t IPToLongWord(std::string_view text);
// The allow list of a ";"-separated whitelist ("10.0.0.1; 192.168.1.10-20;
// 10.0.0.0/8"). Bad items become entries that admit nobody useful.
TIPEntryList ParseAllowedIPs(std::string_view list);
// True when an entry admits the address; an empty list admits nobody.
bool IsIPAllowed(const TIPEntryList& list, std::string_view remoteAddress);
