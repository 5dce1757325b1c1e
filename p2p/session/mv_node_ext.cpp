// Extension events and instances.
#include <new>

#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_handle.h"

using Guard = std::lock_guard<std::recursive_mutex>;

namespace {
MV_EXT_EVENT* EventOf(MV_LIST_NODE* n) { return mvNodeRecordOf<MV_EXT_EVENT>(n, offsetof(MV_EXT_EVENT, link)); }
}  // namespace

uint32_t CMVNode::ExtPost(uint32_t instance, uint32_t a, uint32_t b, uint32_t c) {
  // An event travels from posted to ready on the dispatch thread, then to done once delivered, and
  // back to free. Only posted and free are touched by posting threads, always under m_extCs.
  if (!Running()) return 0;
  {
    std::lock_guard<std::mutex> guard(m_extCs);
    MV_EXT_EVENT* ev = nullptr;
    if (MV_LIST_NODE* n = mvListPopHead(&m_extFree)) {
      ev = EventOf(n);
    } else {
      ev = new (std::nothrow) MV_EXT_EVENT();
      if (ev == nullptr) return 0;
    }
    ev->words[0] = instance;
    ev->words[1] = a;
    ev->words[2] = b;
    ev->words[3] = c;
    mvListAppend(&m_extPosted, &ev->link);
  }
  // Raised after the event is linked and the lock is released, so the dispatch thread finds it and
  // does not have to wait for this thread.
  Raise(MV_NODE_WORK_EXTPOST);
  return 1;
}

// Recycles delivered events as well, but only when a new post triggers it; until then they rest in
// m_extDone.
void CMVNode::DispExtPost() {
  bool moved = false;
  {
    std::lock_guard<std::mutex> guard(m_extCs);
    while (MV_LIST_NODE* n = mvListPopHead(&m_extPosted)) {
      mvListAppend(&m_extReady, n);
      moved = true;
    }
    while (MV_LIST_NODE* n = mvListPopHead(&m_extDone)) mvListAppend(&m_extFree, n);
  }
  // The delivery stage comes earlier in the DispProc loop, so these events are handled in the
  // following pass.
  if (moved) Raise(MV_NODE_WORK_EXTDISP);
}

// Under the node lock. The ready and done lists belong to the dispatch
// thread (DispExtPost fills and empties them on it), so the extension lock
// stays out of the node lock.
void CMVNode::DispExtEvent() {
  while (MV_LIST_NODE* n = mvListPopHead(&m_extReady)) {
    MV_EXT_EVENT* ev = EventOf(n);
    // Events for an instance freed since the post no longer resolve and are recycled undelivered.
    if (MV_EXT_INSTANCE* inst = ExtInstanceOf(ev->words[0])) {
      if (inst->cls < MV_NODE_MODULES && m_classes[inst->cls].module != nullptr) {
        m_classes[inst->cls].module->OnExtEvent(ev->words[0], ev->words[1], ev->words[2], ev->words[3],
                                                inst->value);
      }
    }
    mvListAppend(&m_extDone, n);
  }
}

MV_EXT_INSTANCE* CMVNode::ExtInstanceOf(uint32_t handle) {
  const uint32_t i = mvHandleIndex(handle);
  if (m_extInsts == nullptr || i >= m_extInstMax) return nullptr;
  MV_EXT_INSTANCE* inst = &m_extInsts[i];
  // Both tests matter: the check word rejects handles from an earlier use of the slot, and the
  // list test rejects a slot that is not in use.
  return inst->check == mvHandleCheck(handle) && inst->link.owner == &m_extInstUsed ? inst : nullptr;
}

uint32_t CMVNode::ExtInstanceNew(uint32_t ext, uintptr_t a, uintptr_t b, uint32_t value, uint32_t instValue,
                                 uint32_t cls) {
  if (m_extInsts == nullptr) return 0;
  MV_LIST_NODE* n = mvListPopHead(&m_extInstFree);
  if (n == nullptr) return 0;
  MV_EXT_INSTANCE* inst = mvNodeRecordOf<MV_EXT_INSTANCE>(n, offsetof(MV_EXT_INSTANCE, link));
  mvCheckWordRenew(&inst->check);
  const uint32_t handle = mvHandleMake(static_cast<uint32_t>(inst - m_extInsts), inst->check);
  void* context = nullptr;
  if (ext < MV_NODE_MODULES && m_exts[ext].module != nullptr) {
    // The slot is not yet on the used list, so the handle passed here does not resolve during
    // InstanceNew. On refusal or a null context the slot goes back to the free list.
    if (m_exts[ext].module->InstanceNew(&context, a, b, value, handle, 0) == 0 || context == nullptr) {
      mvListAppend(&m_extInstFree, &inst->link);
      return 0;
    }
  }
  inst->context = context;
  // Capped at 65534 because 65535 marks a freed slot; an ext of 70000 is stored as 65534. Without
  // a matching module the instance has a null context, and ExtInstanceCall returns 0 for it.
  inst->ext = static_cast<uint16_t>(ext < 65535 ? ext : 65534);
  inst->value = instValue;
  inst->cls = cls;
  mvListAppend(&m_extInstUsed, &inst->link);
  return handle;
}

void CMVNode::ExtInstanceFree(uint32_t instance, uint32_t value) {
  MV_EXT_INSTANCE* inst = ExtInstanceOf(instance);
  if (inst == nullptr) return;
  // The extension releases its context while the slot is still in use, so the handle resolves
  // during InstanceFree.
  if (inst->context != nullptr && inst->ext < MV_NODE_MODULES && m_exts[inst->ext].module != nullptr) {
    m_exts[inst->ext].module->InstanceFree(inst->context, value);
  }
  inst->context = nullptr;
  inst->ext = 65535;
  inst->cls = 65535;
  // Invalidates handles still held elsewhere, including those inside queued events.
  mvCheckWordRenew(&inst->check);
  mvListRemove(&m_extInstUsed, &inst->link);
  mvListAppend(&m_extInstFree, &inst->link);
}

uintptr_t CMVNode::ExtInstanceCall(uint32_t instance, uint32_t which, uintptr_t a, uintptr_t b, uintptr_t c) {
  MV_EXT_INSTANCE* inst = ExtInstanceOf(instance);
  // A result of 0 can mean that nothing was called, but also that the extension itself returned 0.
  if (inst == nullptr || inst->context == nullptr || inst->ext >= MV_NODE_MODULES) return 0;
  IMVExt* module = m_exts[inst->ext].module;
  if (module == nullptr) return 0;
  switch (which) {
    case 1:
      return module->InstanceCall1(inst->context, a);
    case 2:
      return module->InstanceCall2(inst->context, a, b);
    // Any selector other than 1 or 2 ends up here and passes all three arguments.
    default:
      return module->InstanceCall3(inst->context, a, b, c);
  }
}
