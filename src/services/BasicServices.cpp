// Services that need no key: echo and time.

#include <Poco/JSON/Object.h>

#include "services/Call.h"
#include "services/ServiceList.h"

// Fills only the reply's data; dispatch builds the frame from it after the service returns.
void doEchoService(Call& call) {
    call.log.information("doEchoService");
    call.reply.data->set("func", "echo");
    call.reply.data->set("echo", call.request.text);
}

void doTimeService(Call& call) {
    call.log.information("doTimeService");
    call.reply.data->set("func", "time");
    // Taken before dispatch reads the clock again for the transaction, so the two times can
    // differ.
    call.reply.data->set("ts", Reply::localTimeNow());
}
