#include "morvane/adapter/physlayr.h"

#include "morvane/bchannel/datahdl.h"

namespace morvane {

namespace {
ChannelProtocolFactories g_factories;
ApplicationMessageSink g_sink = nullptr;
}  // namespace

ChannelProtocolFactories& ProtocolFactories() { return g_factories; }
void SetApplicationMessageSink(ApplicationMessageSink sink) { g_sink = sink; }

PhysicalLayer::PhysicalLayer(const char* name, Controller* controller, uint16_t traceType, uint16_t traceLimit)
    : LayerObject(name, traceType, traceLimit), controller_(controller) {}
PhysicalLayer::~PhysicalLayer() = default;
void PhysicalLayer::MessageProc(Message* message) { LayerObject::MessageProc(message); }
void PhysicalLayer::OnPacketReleased(Packet*) {}
void PhysicalLayer::Activate() {}
void PhysicalLayer::Deactivate() {}
void PhysicalLayer::StartTransmit() {}
void PhysicalLayer::PostChannelEvent(uint16_t) {}
void PhysicalLayer::SetupB1(uint16_t, uint16_t, MsgTarget*) {}
ObjectOrInfo PhysicalLayer::CreateLayer2(uint16_t, uint16_t, uint16_t) { return kInfoB2NotSupported; }
ObjectOrInfo PhysicalLayer::CreateLayer3(uint16_t, uint16_t, uint16_t) { return kInfoB3NotSupported; }
void PhysicalLayer::ResetChannel() {}
void PhysicalLayer::DisconnectSwitching() {}
void PhysicalLayer::EnableChannel(uint16_t, uint16_t, uint16_t, MsgTarget*) {}
void PhysicalLayer::DisableChannel() {}
void PhysicalLayer::SetActive(uint16_t flag) { active_ = flag; }
uint32_t PhysicalLayer::ChannelFacility() { return kFacilityNotSupported; }
void PhysicalLayer::Spare19(uint32_t) {}
void PhysicalLayer::ManufacturerReq(Application*, const uint8_t*) {}
Packet* PhysicalLayer::NextTxPacket() { return nullptr; }
void PhysicalLayer::ReceiveData(const uint8_t*, uint16_t, uint16_t) {}
void PhysicalLayer::GetChannelInfo(ChannelInfo*) {}
void PhysicalLayer::AddUser(MsgTarget*) {}
void PhysicalLayer::RemoveUser(MsgTarget*) {}
void* PhysicalLayer::AllocBuffer(uint32_t) { return nullptr; }
void PhysicalLayer::FreeBuffer(void*) {}
uint32_t PhysicalLayer::PooledBuffers() const { return 0; }
void PhysicalLayer::SetDataHandler(DataHandler*) {}
void PhysicalLayer::ReadData(uint8_t*, uint16_t, uint16_t) {}
uint16_t PhysicalLayer::WriteData(uint8_t*, uint16_t, uint16_t*) { return 0; }
void PhysicalLayer::StopData() {}
void PhysicalLayer::SendPacket(Packet*) {}
void PhysicalLayer::QueueDtmf(const char*, uint16_t, uint16_t, uint16_t) {}
void PhysicalLayer::SetToneSignal(uint16_t, uint16_t, int16_t, const XString&, uint16_t) {}
void PhysicalLayer::SetEchoCanceller(int32_t) {}
void PhysicalLayer::AddDtmfListener(PhysicalLayer*, ConnectionEvents*, uint16_t) {}
void PhysicalLayer::RemoveDtmfListener(PhysicalLayer*, ConnectionEvents*) {}
void PhysicalLayer::AddAec(ConnectionEvents*, uint16_t, uint16_t, uint16_t) {}
void PhysicalLayer::RemoveAec(ConnectionEvents*) {}
void PhysicalLayer::IndicateConnect() {}
void PhysicalLayer::IndicateDisconnect(int32_t) {}
void PhysicalLayer::BindUser(MsgTarget*, uint16_t, uint16_t) {}
void PhysicalLayer::UnbindUser() {}
void PhysicalLayer::FinishTxPacket(Packet*) {}
void PhysicalLayer::ClearToneState() {}
void RemoveFromMixers(ConnectionEvents*, PhysicalLayer*) {}
void CallDisableChannel(PhysicalLayer* channel) { if (channel) channel->DisableChannel(); }

}  // namespace morvane
