// loopback_port.h: a TCP port on 127.0.0.1 for a SOCKS listener of the
// tunnel's further SSH connections, chosen by the system among those that
// nothing uses at the moment of asking. Another program may take it before
// the client binds it; the client then never says "granted" (its listener is
// up only once bound) and is started again on another port.
#pragma once

// The port, or 0 when the system gave none.
int FreeLoopbackPort();
