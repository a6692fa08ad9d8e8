// The transport layer of the SIP library: sends every message to its next
// hop over UDP or TCP and turns received datagrams and stream bytes into
// parsed messages for the transaction layer. Each user agent owns one UDP
// and one TCP transport server on its local address; TCP connections, made
// or accepted, frame their stream with sip_TcpFramer.
//
// Where a message goes: a request to its first Route, else the outbound
// proxy, else its Request-URI, each resolved by DNS; a response over the
// TCP connection its request came on while that is open, else as RFC 3261
// 18.2.2 and RFC 3581 say: to the top Via's maddr, else its received
// address at the rport port, else its sent-by.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_list.h"
#include "morvane/sip/sip_socket.h"
#include "morvane/sip/sip_transport_framer.h"
#include "morvane/sip/sip_util.h"

namespace morvane {

struct sip_Message;
struct sip_UserAgent;

constexpr size_t kSipDatagramBufferSize = 2400;
constexpr uint32_t kSipMaxTargets = 16;
// What sip_TransportReceive traces besides the parse results and the
// framer's codes: a message without Call-ID, From, To, Via or CSeq method.
constexpr int kSipReceiveMissingHeaders = 4;

struct sip_UDPTransportServer {
  sip_UdpServerSocket socket;
  void (*socketDestroy)(sip_UdpServerSocket* server);
  sip_UserAgent* userAgent;
  sip_Ring link;  // the free list
  char buffer[kSipDatagramBufferSize];
};

struct sip_TCPTransportServer {
  sip_TcpServerSocket socket;
  sip_Socket* (*socketFactory)(sip_TcpServerSocket* server, const sip_Address* address, const char* key,
                               size_t keyLength);
  sip_UserAgent* userAgent;
  sip_Ring clients;  // its sip_TCPTransportClient records
  sip_Ring link;     // the free list
};

// The stream side of a TCP connection; the connection object's owner.
struct sip_TCPTransportClient {
  sip_Ring link;  // the server's ring, or the free list
  sip_Socket* socket;
  sip_TCPTransportServer* server;
  bool ownReference;  // an accepted connection holds itself until it is lost
  sip_TcpFramer framer;
};

void sip_TransportModuleInit();
void sip_TransportModuleExit();

// The servers of a user agent, or none when the socket could not be opened.
sip_UDPTransportServer* sip_UDPTransportServerCreate(const sip_Address* local, sip_UserAgent* userAgent);
sip_TCPTransportServer* sip_TCPTransportServerCreate(const sip_Address* local, sip_UserAgent* userAgent);
// The user agent's end: the socket closes and its reference goes; messages
// still bound to a peer keep the record until they die.
void sip_UDPTransportServerStop(sip_UDPTransportServer* server);
// Also closes the listener and every connection.
void sip_TCPTransportServerStop(sip_TCPTransportServer* server);

// Sends a request or response (first send and retransmissions). A message
// that reaches no target goes to sip_TransactionTransportError. Keeps a
// reference on the message while it works, so a message nobody holds is
// released when the send ends.
void sip_TransportSend(sip_Message* message);
// Sends `message` where `model` went: over its connection and, for a
// request that was resolved, on to its remaining addresses (the ACK of a
// non-2xx response follows its INVITE; a response the connection of its
// request). Nothing changes for a message that is bound already.
void sip_TransportFollow(sip_Message* message, const sip_Message* model);
// The common receive step: drops a message with a parse result or without
// the headers every transaction needs, stamps received and rport on a
// request's top Via, and hands it to sip_TransactionReceive.
void sip_TransportReceive(sip_Message* message, int parseResult);

// Sees every SIP message text the transports send (after the send took it)
// and every one they receive (before it is parsed), with the peer's
// address; for captures of a run. One tap at a time; nullptr removes it.
using sip_TransportTap = void (*)(bool sent, bool stream, const sip_Address* peer, const char* text, size_t length);
void sip_TransportSetTap(sip_TransportTap tap);

// Diagnostics and tests: messages dropped on receive by code (parse
// results, framer codes, kSipReceiveMissingHeaders), and resolutions started.
uint64_t sip_TransportDropCount(int code);
uint64_t sip_TransportResolveCount();

}  // namespace morvane
