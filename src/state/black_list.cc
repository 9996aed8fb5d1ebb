/*
 * Holds the refused addresses in one vector under one lock: requests add and ask, and each Age
 * pass brings the entries nearer their release. Blocking, timed release and the administrator's
 * release write their log line with the lock still held, so the lines follow the order of the
 * changes.
 */
#include "state/black_list.h"

#include <algorithm>
#include <cstdio>

namespace velmoran {

namespace {

constexpr int kBlockLine = 568;
constexpr int kReleaseLine = 489;
constexpr int kAdministratorReleaseLine = 490;

}  // namespace

int BlackList::addClientToBlackList(const Ipv4Endpoint& address) {
  MutexLock guard(BlackListLock);
  // The check and the insertion share one lock, so two threads cannot both list the same address.
  if (std::any_of(entries_.begin(), entries_.end(), [&](const BlackListEntry& entry) {
        return entry.Address.address == address.address;
      })) {
    return 0;
  }
  entries_.push_back({.Address = address, .Countdown = kBlackListPasses});
  char text[1024];
  std::snprintf(text, sizeof(text), "[Black List] Block client: %-15s in 2 hours.",
                DottedQuad(address.address).c_str());
  logger_.WriteLog("addClientToBlackList", kBlockLine, text);
  return 1;
}

bool BlackList::IsBlackListed(uint32_t ip) const {
  MutexLock guard(BlackListLock);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const BlackListEntry& entry) { return entry.Address.address == ip; });
}

int32_t BlackList::Release(uint32_t ip) {
  MutexLock guard(BlackListLock);
  const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const BlackListEntry& e) { return e.Address.address == ip; });
  if (entry == entries_.end())
    return 0;
  const int32_t left = entry->Countdown;
  entries_.erase(entry);
  char text[128];
  std::snprintf(text, sizeof(text), "[Black List] Release client: %-15s by the administrator",
                DottedQuad(ip).c_str());
  logger_.WriteLog("ReleaseClient", kAdministratorReleaseLine, text);
  return left;
}

void BlackList::Age() {
  MutexLock guard(BlackListLock);
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    BlackListEntry& entry = entries_[i];
    // Tested before the decrement: an entry added with 720000 stands at 1 after 719999 passes and
    // goes in pass 720000. A kept entry is thus at least 1, so a 0 from Release can only mean "not
    // listed".
    if (entry.Countdown == 1) {
      char text[1024];
      std::snprintf(text, sizeof(text), "[Black List] Release client: %-15s",
                    DottedQuad(entry.Address.address).c_str());
      logger_.WriteLog("TaskManager", kReleaseLine, text);
      continue;
    }
    --entry.Countdown;
    // Survivors move forward in place and in order; kept never passes i, so only entries already
    // examined are overwritten.
    entries_[kept++] = entry;
  }
  entries_.resize(kept);
}

void BlackList::Clear() {
  MutexLock guard(BlackListLock);
  entries_.clear();
}

bool BlackList::empty() const {
  MutexLock guard(BlackListLock);
  return entries_.empty();
}

std::vector<BlackListEntry> BlackList::Entries() const {
  MutexLock guard(BlackListLock);
  return entries_;
}

}  // namespace velmoran
