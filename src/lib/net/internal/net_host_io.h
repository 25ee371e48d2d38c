// net_host_io.h: the host's socket side shared by its two sources: the NetSocket each slot's
// endpoint runs on in the peer-socket and RSS modes, the peer sockets, the gather from the
// listening socket and the send step of the outbound queues.
// Callers: net_host.cpp only. Threads: as the host's (slot functions on the slot's lane; gather
// and send on the lane of the begin and send steps).
#pragma once

#include "lib/net/net_host.h"

NetSocket net_host_slot_socket(NetHostSlot* slot);
void net_host_peers_init(NetHostSlot* slot, u32 capacity);
// Closes every peer socket of the slot and frees the map.
void net_host_peers_close(NetHostSlot* slot);
// Reads the listening socket into the gather area from index n; the new count.
u32 net_host_gather_listener(VadIzor* host, u32 n);
void net_host_send_outbound(VadIzor* host);
