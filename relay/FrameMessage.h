// From a received frame to what the local bus carries: the text check every
// relayed string passes (the same rule as SOAP input) and the message's
// properties. Shared by the plain and the persistent inbound paths.
// Threads: plain functions, no state; any thread.
#pragma once

#include "CommonMessageProperties.h"
#include "RelayFrame.h"

/// Whether every string of the frame is text XML can carry.
bool carriesOnlyXmlText(const RelayFrame& frame);

/// The properties of the bus message for `frame`; its strings are moved out.
CommonMessageProperties propertiesFrom(RelayFrame& frame);
