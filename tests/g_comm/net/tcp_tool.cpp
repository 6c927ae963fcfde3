// The peer process of the TCP tests: connects to 127.0.0.1:<port> with the
// library's TCPClient and plays one part of a dialogue.
//   tcp_tool <mode> <port>
// Modes:
//   acks    sends the bytes 1, 0, 2; then waits for an acknowledgement and
//           answers "ACK-OK\n" or "ACK-BAD\n"
//   lines   sends a series of text lines (CR LF, split, over-long, empty)
//   bulk    reads 3 MiB with a progress callback, answers
//           "GOT <bytes> <sum> <calls> <monotonic>\n", then sends 3 MiB back
//   silent  sends nothing
//   vanish  sends "abcd" and exits at once
// Every mode but vanish then waits (at most 30 s) for the test to close the
// connection. Exit status 0 on success, 2 on a usage error, 3 when the
// dialogue failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "g_inet.h"
#include "g_socket.h"
#include "g_tcp.h"

namespace {

constexpr unsigned int kBulk = 3u * 1024u * 1024u;

struct Counter : GSockCallBack {
    int calls = 0;
    int last = 0;
    bool monotonic = true;
    bool Progress(int total, int done) override
    {
        ++calls;
        if (done < last || total != static_cast<int>(kBulk)) monotonic = false;
        last = done;
        return false;
    }
};

void WaitForClose(GSocket& s)
{
    char c;
    for (int i = 0; i < 300; ++i) {
        try {
            s.ReadWait(&c, 1, 100);
            continue;  // unexpected data: keep draining
        } catch (int e) {
            if (e != G_SOCKET_TIMEOUT) return;
            // G_SOCKET_TIMEOUT is also what an early close gives: check
            // whether the peer is gone.
            char probe;
            if (s.Peek(&probe, 1) == 0) return;
        }
    }
}

int Run(const std::string& mode, int port)
{
    GInetAddress to("127.0.0.1", static_cast<short>(port));
    TCPClient client(to, 10000);

    if (mode == "acks") {
        const unsigned char bytes[3] = {1, 0, 2};
        for (unsigned char b : bytes) client.Write(&b, 1, 5000);
        bool ok = client.WaitAck(10000);
        client.Write(ok ? "ACK-OK\n" : "ACK-BAD\n");
    } else if (mode == "lines") {
        client.Write("250 Ready\r\n");
        client.Write("a\r\r\n");
        client.Write("hel");
        usleep(150 * 1000);
        client.Write("lo\r\n");
        std::string longLine(300, 'x');
        longLine += "\r\n";
        client.Write(longLine.c_str());
        client.Write("after\r\n");
        client.Write("abc\n");
        client.Write("\n");
    } else if (mode == "bulk") {
        std::vector<unsigned char> in(kBulk);
        Counter counter;
        client.SetCallBack(&counter);
        int got = client.ReadWait(in.data(), kBulk, 10000);
        client.SetCallBack(nullptr);
        unsigned long long sum = 0;
        for (unsigned char b : in) sum += b;
        client.SendString("GOT %d %llu %d %d\n", got, sum, counter.calls, counter.monotonic ? 1 : 0);
        std::vector<unsigned char> out(kBulk);
        for (unsigned int i = 0; i < kBulk; ++i) out[i] = static_cast<unsigned char>(i * 7 + 3);
        client.Write(out.data(), kBulk, 10000);
    } else if (mode == "silent") {
        // nothing
    } else if (mode == "vanish") {
        client.Write("abcd");
        _exit(0);
    } else {
        return 2;
    }
    WaitForClose(client);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tcp_tool <mode> <port>\n");
        return 2;
    }
    try {
        return Run(argv[1], std::atoi(argv[2]));
    } catch (int e) {
        std::fprintf(stderr, "tcp_tool: socket error %d\n", e);
        return 3;
    }
}
