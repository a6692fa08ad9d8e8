// ctest-labels: sipua sip voip
// Calls of the SIP library driven by arbitrary sequences of received
// messages and call-layer requests, without network: every message goes the
// way a received one goes (transport checks, transactions, session
// dispatch). The input is a series of records: an operation byte, and for
// a message two length bytes (big-endian) and that many bytes of text.
// Operations: 0 message, 1 ring, 2 answer, 3 clear, 4 hold, 5 retrieve,
// 6 place a call, 7 redirect the offered call. Whatever comes, nothing
// crashes, every session and connection ends when the library stops, and
// the call layer hears at most one end per call.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/sip/sip_connection.h"
#include "morvane/sip/sip_dialog.h"
#include "morvane/sip/sip_library.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_session.h"
#include "morvane/sip/sip_socket.h"
#include "morvane/sip/sip_transaction.h"
#include "morvane/sip/sip_transport.h"
#include "morvane/sip/sip_ua.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct FuzzCall final : sip_CallUser {
  sip_Connection* connection = nullptr;
  int ends = 0;
  void OnConnectInd(sip_Connection*, sip_Message*) override {}
  void OnInfoInd(sip_Message*, uint32_t) override {}
  void OnDisconnectInd(sip_Message*) override { Check(++ends == 1); }
};

std::vector<FuzzCall*>* g_calls = nullptr;

void Incoming(sip_UserAgent*, sip_Connection* c, sip_Message*) {
  auto* call = new FuzzCall;
  call->connection = c;
  sip_ConnectionAddRef(c);
  sip_ConnectionSetUser(c, call);
  g_calls->push_back(call);
}

sip_Connection* LastConnection() { return g_calls->empty() ? nullptr : g_calls->back()->connection; }

void PlaceCall(sip_UserAgent* ua) {
  auto* call = new FuzzCall;
  call->connection = sip_ConnectionCreateOutgoing(ua);
  if (!call->connection) {
    delete call;
    return;
  }
  sip_ConnectionSetUser(call->connection, call);
  sip_ConnectionAddRef(call->connection);
  g_calls->push_back(call);
  sip_Message* invite = sip_MessageCreate(ua);
  if (!invite) return;
  sip_ObjectAddRef(&invite->object);
  invite->from = sip_UserAgentNameAddr(invite, ua, sip_HeaderRow(kRowFrom));
  invite->to = sip_UserAgentNameAddr(invite, ua, sip_HeaderRow(kRowTo));
  if (invite->from && invite->to) {
    sip_UriCopy(&invite->requestUri, &invite->pool, &invite->to->address);
    sip_ConnectionConnectReq(call->connection, invite);
  }
  sip_ObjectRelease(&invite->object);
}

void Receive(sip_UserAgent* ua, const uint8_t* text, size_t length) {
  sip_Message* m = sip_MessageCreate(ua);
  if (!m) return;
  sip_ObjectAddRef(&m->object);
  // An exact-size copy, so that a read beyond the text shows up under the
  // sanitizers.
  std::vector<char> copy(text, text + length);
  const int result = sip_MessageParse(m, copy.data(), copy.size(), true);
  sip_TransportReceive(m, result);
  sip_ObjectRelease(&m->object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = sip_LibraryStart();
  Check(started);
  sip_SocketModuleInit();
  sip_TransportModuleInit();
  sip_TransactionModuleInit();
  sip_ConnectionModuleInit();
  sip_SessionModuleInit();
  std::vector<FuzzCall*> calls;
  g_calls = &calls;
  sip_UserAgent ua;
  sip_UserAgentInit(&ua);
  ua.userName = sip_StringSet("line", 4);
  sip_UserAgentSetOwnAddress(&ua, sip_StringSet("127.0.0.1", 9), 5060, sip_StringSet("UDP", 3));
  ua.domain = sip_StringSet("127.0.0.1", 9);
  ua.dispatch = sip_SessionDispatchUserAgent;
  ua.incomingCall = Incoming;
  // No RTP port to open: the fuzzer opens no sockets (an answer that needs
  // one is refused with 500).
  ua.rtpPortHigh = ua.rtpPortLow;

  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++] & 7;
    switch (op) {
      case 0: {
        if (size - at < 2) {
          at = size;
          break;
        }
        size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        Receive(&ua, data + at, length);
        at += length;
        break;
      }
      case 1: sip_ConnectionAlertReq(LastConnection()); break;
      case 2: sip_ConnectionAcceptReq(LastConnection()); break;
      case 3: sip_ConnectionHangupReq(LastConnection(), 16); break;
      case 4: sip_ConnectionHoldReq(LastConnection()); break;
      case 5: sip_ConnectionRetrieveReq(LastConnection()); break;
      case 6: if (calls.size() < 8) PlaceCall(&ua); break;
      case 7: {
        sip_NameAddr target;
        sip_NameAddrInit(&target, sip_HeaderRow(kRowContact));
        target.address.scheme = sip_StringSet("sip", 3);
        target.address.host = sip_StringSet("192.0.2.9", 9);
        target.address.hostIsNumeric = 1;
        sip_ConnectionDeflectReq(LastConnection(), &target);
        break;
      }
    }
  }

  sip_SessionModuleExit();
  Check(sip_SessionCount() == 0);
  for (FuzzCall* call : calls) {
    sip_ConnectionRelease(call->connection);
    delete call;
  }
  Check(sip_ConnectionLiveCount() == 0);
  sip_ConnectionModuleExit();
  sip_TransactionModuleExit();
  sip_UserAgentDestroy(&ua);
  sip_TransportModuleExit();
  sip_SocketModuleExit();
  g_calls = nullptr;
  return 0;
}
