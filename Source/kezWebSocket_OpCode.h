// The opcodes of RFC 6455 frames: shared by the frame codec, which needs nothing else of the
// component, and by the connections and components that report messages with them.
#pragma once

// Wire opcodes 0, 1, 2, 8, 9, 10 in this order; opNone is never sent.
enum TOpcode { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };
