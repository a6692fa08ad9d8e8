/*
 * Chooses the dispatcher that a CAPI link address asks for and keeps the two maps this choice
 * reads. A Seat enters a dispatcher into the maps during its construction and takes it out on
 * Leave; the maps hold plain pointers that are good only between those two moments. FindOrCreate
 * has a new data link made only when no existing dispatcher fits, and CreateUserCall and
 * NetworkDispatcher both go through it. Answers travel as one ObjectOrInfo, so a result is tested
 * with IsInfoResult before an object is read out of it.
 */
#include "morvane/signalling/dispatchregistry.h"

#include "morvane/adapter/controller.h"
#include "morvane/signalling/dispatch.h"

namespace morvane {

namespace {

uint64_t KeyOf(const void* object) { return reinterpret_cast<uintptr_t>(object); }

}  // namespace

DispatchRegistry::Seat::Seat(DispatchRegistry& registry, Dispatch* dispatcher)
    : registry_(registry), dispatcher_(dispatcher) {
  if (Controller* controller = dispatcher->GetController()) {
    const uint64_t key = KeyOf(controller);
    // An earlier dispatcher of the line stays in place. The key is kept only by the one that got
    // in, so a later dispatcher's Leave cannot remove the first one's entry.
    if (registry_.byController_.InsertIfAbsent(key, dispatcher).inserted) controllerKey_ = key;
  }
  if (LayerObject* link = dispatcher->Link()) {
    linkId_ = link->Id();
    registry_.byLinkId_.Insert(linkId_, dispatcher);
  }
}

void DispatchRegistry::Seat::Leave() {
  if (controllerKey_ != 0) registry_.byController_.Remove(controllerKey_);
  // The entry goes only while it still names this dispatcher; one that names another under the
  // same id stays.
  if (linkId_ != 0 && registry_.byLinkId_.Find(linkId_) == dispatcher_) registry_.byLinkId_.Remove(linkId_);
  controllerKey_ = 0;
  linkId_ = 0;
}

Dispatch* DispatchRegistry::ForController(const Controller* controller) const {
  return static_cast<Dispatch*>(byController_.Find(KeyOf(controller)));
}

Dispatch* DispatchRegistry::ForLinkId(uint32_t linkId) const {
  return linkId ? static_cast<Dispatch*>(byLinkId_.Find(linkId)) : nullptr;
}

ObjectOrInfo DispatchRegistry::Build(Controller* controller, LayerObject* link) const {
  Dispatch* dispatcher = create_(controller, link);
  return dispatcher ? AsResult(dispatcher) : noDispatcher_;
}

ObjectOrInfo DispatchRegistry::FindOrCreate(Controller* controller, const LinkAddress& address) {
  if (controller == nullptr) return 0;
  switch (address.kind) {
    case LinkAddress::kFirstDispatcher:
      if (Dispatch* first = ForController(controller)) return AsResult(first);
      [[fallthrough]];
    case LinkAddress::kIdleDispatcher: {
      // The map holds dispatchers of several lines, so the line is compared as well as the call
      // count.
      for (OrderedMap::Node* it = byLinkId_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
        auto* dispatcher = static_cast<Dispatch*>(it->value);
        if (dispatcher->GetController() == controller && dispatcher->CallCount() == 0) return AsResult(dispatcher);
      }
      const ObjectOrInfo link = controller->CreateDataLink(0xFF);
      if (IsInfoResult(link)) return 0x3306;
      return Build(controller, ResultObject<LayerObject>(link));
    }
    case LinkAddress::kByLinkId: {
      Dispatch* dispatcher = ForLinkId(address.linkId);
      return dispatcher ? AsResult(dispatcher) : 0x3307;
    }
    case LinkAddress::kByTei: {
      if (LayerObject* link = controller->GetDataLink(address.teiOctet)) {
        // Tested before the lookup: an exclusive request is refused as soon as the link exists,
        // even if a dispatcher is already on it.
        if (address.exclusive & 1) return 0x3308;
        if (Dispatch* dispatcher = ForLinkId(link->Id())) return AsResult(dispatcher);
        return Build(controller, link);
      }
      const ObjectOrInfo link = controller->CreateDataLink(address.teiOctet);
      // A line without a data link answers 0, which must not read as success.
      if (IsInfoResult(link)) return link != 0 ? link : 0x3306;
      return Build(controller, ResultObject<LayerObject>(link));
    }
    default:
      return 0;
  }
}

ObjectOrInfo DispatchRegistry::CreateUserCall(Controller* controller, const LinkAddress& address) {
  const ObjectOrInfo found = FindOrCreate(controller, address);
  if (IsInfoResult(found)) return found;
  CallRef* call = ResultObject<Dispatch>(found)->CreateCallRef();
  return call ? AsResult(call) : 0;
}

bool DispatchRegistry::NetworkDispatcher(Controller* controller, Dispatch** dispatcher, ObjectOrInfo* info) {
  *dispatcher = nullptr;
  const uint32_t tei = controller->GetOption('=');
  if (tei == 0) return true;
  LinkAddress byTei;
  byTei.kind = LinkAddress::kByTei;
  // The option counts from 1 because 0 means no fixed TEI: 1 gives octet 0x01 and 2 gives 0x03,
  // odd as a LAPD TEI octet is.
  byTei.teiOctet = static_cast<uint8_t>(2 * tei - 1);
  const ObjectOrInfo found = FindOrCreate(controller, byTei);
  if (IsInfoResult(found)) {
    *info = found;
    return false;
  }
  *dispatcher = ResultObject<Dispatch>(found);
  return true;
}

}  // namespace morvane
