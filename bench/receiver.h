#pragma once

#include "bench.h"
#include "mirvotransfer.h"

namespace mirvo::bench {

// The receiving side alone: a stand-in producer on port 3001 that answers
// CMD_INIT, takes CMD_READ and sends valid data messages with one blocking
// send each for the run, then the end-of-data message; read either by a raw
// recv loop (stream_reader) or through libmirvoreceive.
int data_port_stand_in(const CaseSpec &bench_case, const Options &options, Shared &shared);
int receiver_library_reader(const CaseSpec &bench_case, const Options &options, Shared &shared);

}  // namespace mirvo::bench
