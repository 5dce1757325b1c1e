#include "p2p/session/mv_class_group.h"

#include <algorithm>
#include <new>

uint32_t CMVClassGroup::Initialize(uint64_t, IMVClassProc* proc, uint32_t count, uint32_t) {
  if (proc != nullptr) m_proc = proc;
  try {
    m_records.assign(count, Record{});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

void CMVClassGroup::Clean() {
  m_records.clear();
  m_records.shrink_to_fit();
}

CMVClassGroup::Record* CMVClassGroup::RecordOf(uint32_t priv) {
  return priv < m_records.size() && m_records[priv].used != 0 ? &m_records[priv] : nullptr;
}

const CMVClassGroup::Record* CMVClassGroup::RecordOf(uint32_t priv) const {
  return priv < m_records.size() && m_records[priv].used != 0 ? &m_records[priv] : nullptr;
}

uint32_t CMVClassGroup::OnAdd(uint32_t handle, uint32_t, uint32_t, uint32_t* priv) {
  for (uint32_t i = 0; i < m_records.size(); ++i) {
    if (m_records[i].used != 0) continue;
    m_records[i] = Record{};
    m_records[i].used = 1;
    m_records[i].object = handle;
    *priv = i;
    return 1;
  }
  return 0;
}

void CMVClassGroup::OnDelete(uint32_t priv) {
  if (Record* r = RecordOf(priv)) *r = Record{};
}

uint32_t CMVClassGroup::AttachObject(uint32_t priv, MV_LIST_NODE* link) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  mvListAppend(&r->attached, link);
  return 1;
}

uint32_t CMVClassGroup::DetachObject(uint32_t priv, MV_LIST_NODE* link) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  mvListRemove(&r->attached, link);
  return 1;
}

uint32_t CMVClassGroup::MemberPeers(uint32_t priv, uint32_t* handles, uint32_t* count) const {
  const Record* r = RecordOf(priv);
  if (r == nullptr || count == nullptr) return 0;
  const auto members = static_cast<uint32_t>(r->peers.size());
  if (handles == nullptr) {
    *count = members;
    return 1;
  }
  const uint32_t n = std::min(*count, members);
  std::copy_n(r->peers.begin(), n, handles);
  *count = n;
  return 1;
}

uint32_t CMVClassGroup::Neighbours(uint32_t priv, uint32_t* handles, uint32_t* count) const {
  if (count != nullptr) *count = 0;
  return 0;
}

uint32_t CMVClassGroup::SetMemberPeers(uint32_t priv, const uint32_t* peers, uint32_t count) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  r->peers.assign(peers, peers + count);
  return 1;
}
