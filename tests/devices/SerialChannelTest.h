// The serial channel's fixture: a dispatcher on a fake connection, and a
// fake port that records what the handler asks of it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/SerialHandler.h"
#include "tests/devices/ChannelTest.h"

namespace orvn::test {

// Records what the handler asks of the port (pseudo-terminals keep neither
// the data bits nor the parity enable, and have no modem lines).
struct TPortRecord {
    int Opens = 0;
    bool FailOpens = false;
    TDataBits DataBits = db8bits;
    TParity Parity = pNone;
    TStopBits StopBits = sbOne;
    TFlowControl Flow = fcNone;
    int32_t Baud = 0;
    std::vector<std::string> Lines; // "rts=1", "dtr=0"
    std::string Written;
    bool Cts = true;
    bool Dsr = false;
    TLazSerial* Port = nullptr;
};

class TFakePort : public TLazSerial {
public:
    explicit TFakePort(TPortRecord& record) : record_(record) { record_.Port = this; }
    ~TFakePort() override { record_.Port = nullptr; }
    void Open() override
    {
        ++record_.Opens;
        if (record_.FailOpens)
            throw Exception("busy");
        record_.DataBits = DataBits;
        record_.Parity = Parity;
        record_.StopBits = StopBits;
        record_.Flow = FlowControl;
        record_.Baud = BaudRate;
        open_ = true;
    }
    void Close() override { open_ = false; }
    bool Active() const override { return open_; }
    bool HungUp() const override { return false; }
    void WriteBuffer(const void* data, size_t count) override
    {
        record_.Written.append(static_cast<const char*>(data), count);
    }
    std::string ReadData() override { return std::exchange(pending, {}); }
    bool SetRTS(bool on) override { return Line("rts", on); }
    bool SetDTR(bool on) override { return Line("dtr", on); }
    bool GetCTS() override { return record_.Cts; }
    bool GetDSR() override { return record_.Dsr; }
    // Bytes "received"; the test then calls OnRxData as the reader would.
    std::string pending;

private:
    bool Line(const char* name, bool on)
    {
        record_.Lines.push_back(std::string(name) + "=" + (on ? "1" : "0"));
        return true;
    }
    TPortRecord& record_;
    bool open_ = false;
};

class SerialChannel : public test::ChannelTest {
protected:
    static void SetUpTestSuite() { RegisterSerialHandler(); }
    void TearDown() override
    {
        test::ChannelTest::TearDown();
        TSerialHandler::CreatePort = [] { return std::make_unique<TLazSerial>(); };
        TSerialHandler::OpenTimeoutMs = 180000;
        TSerialHandler::OpenRetryMs = 500;
    }
    void UseFake()
    {
        TSerialHandler::CreatePort = [this] { return std::make_unique<TFakePort>(record_); };
    }
    static TJSONObject Settings(const std::string& port, int data = 0, int parity = 0, int stop = 0, int flow = 0,
                                int baud = 9600)
    {
        return {{"port", port}, {"baud_rate", baud}, {"data_bits", data}, {"flow_control", flow},
                {"parity", parity}, {"stop_bits", stop}};
    }
    void Open(const std::string& id, const TJSONObject& settings)
    {
        AllowOnly(settings["port"].get<std::string>() + "\n");
        Send(id, "serial", settings);
        EXPECT_EQ(std::vector<std::string>{MessageOf(id, {{"result", "Open"}})}, Dumps(Take(1)));
    }
    // The "data" texts that came within ms, joined.
    std::vector<std::string> DataTexts(int ms)
    {
        std::vector<std::string> out;
        for (const auto& m : Quiet(ms))
            out.push_back(m["data"].contains("data") ? m["data"]["data"].get<std::string>() : m.dump());
        return out;
    }
    TPortRecord record_;
};

} // namespace orvn::test
