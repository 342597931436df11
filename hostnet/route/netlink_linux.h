// rtnetlink requests, shared by the tunnel routes and the IPv6 block.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// A bound NETLINK_ROUTE socket in the current network namespace whose receives give up after
// two seconds; -1 on failure.
int openNetlink();

// Appends an attribute to the message; false (message unchanged) when it does not fit capacity.
bool addNetlinkAttribute(struct nlmsghdr* header, size_t capacity, unsigned short type, const void* data,
                         size_t length);

// Sends a request to the kernel: 0 or the error number.
int sendNetlink(int fd, const void* request, size_t length);

// Reads the kernel's answers to the request numbered seq until its acknowledgement, its error or
// the end of its dump; every other message of that request goes to onMessage (when given) with its
// total length. 0, or the error number (the kernel's, or the receive's).
int readNetlinkAnswers(int fd, uint32_t seq, const std::function<void(const struct nlmsghdr*, size_t)>& onMessage);
