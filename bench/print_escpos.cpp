// Receipt rendering: the ESC/POS byte stream of a receipt with 30 item lines,
// a CODE128 barcode and a soft-rendered QR code of 200 bytes, rendered on one
// core. Prints the time per receipt, the bytes per receipt and the ratio of
// the time a 115200-baud printer line (8N1: 10 bits per byte) needs for those
// bytes to the rendering time; the aim is under 1.7 ms per receipt and a
// ratio of at least 100.
//
// Usage: bench_print_escpos [receipts]
// Meaningful only in a build without sanitizers (-DSANITIZE=OFF -DCMAKE_BUILD_TYPE=Release).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hardware/deviceprinter_escpos.h"

using namespace molvan;

namespace {

std::string ReceiptJob() {
  std::string job = R"({"meta":{"type":"receipt"},"header":{"rro_orgname":"ТОВ Норвел","rro_pointaddr":"м. Київ, вул. Хрещатик, 1",
    "title":"ФІСКАЛЬНИЙ ЧЕК","date":"14.12.2026","time":"20:15:00","barcode":{"value":"4820000123456"}},"content":[)";
  for (int i = 0; i < 30; ++i) {
    if (i > 0) job += ",";
    job += R"({"name":"Товар номер )" + std::to_string(i + 1) + R"( молоко 2,5% 900 г","code":"48200001)" +
           std::to_string(10000 + i) + R"(","amount":"2","price":)" + std::to_string(10 + i) + R"(.5,"total":)" +
           std::to_string(2 * (10 + i) + 1) + "}";
  }
  std::string qr = "https://cabinet.tax.gov.ua/cashregs/check?fn=4000123456&id=1234567&date=20261214&time=201500"
                   "&sm=1234.50&mac=";
  while (qr.size() < 200) qr += "0123456789abcdef"[qr.size() % 16];
  job += R"(],"footer":{"total":"1234.50","payments":[{"name":"Готівка","value":1234.5,"provided":1300,"remains":65.5}],
    "qr":{"value":")" + qr + R"("}}})";
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  const int receipts = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (receipts <= 0) {
    std::fprintf(stderr, "usage: bench_print_escpos [receipts]\n");
    return 2;
  }
  const std::string job = ReceiptJob();
  TEscposSettings settings;
  settings.Width = 48;
  settings.CodePage = "17";
  settings.SoftRender = true;

  size_t bytes = RenderEscPos(job, settings, "bench").size();  // warm-up
  auto start = std::chrono::steady_clock::now();
  size_t total = 0;
  for (int i = 0; i < receipts; ++i) total += RenderEscPos(job, settings, "bench").size();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (total != bytes * size_t(receipts)) {
    std::fprintf(stderr, "rendering is not stable\n");
    return 1;
  }
  double perReceiptMs = seconds * 1000.0 / receipts;
  double lineMs = double(bytes) * 10.0 / 115200.0 * 1000.0;
  std::printf("receipts rendered:       %d\n", receipts);
  std::printf("bytes per receipt:       %zu\n", bytes);
  std::printf("render time per receipt: %.3f ms (aim: under 1.7 ms)\n", perReceiptMs);
  std::printf("115200-baud line time:   %.1f ms\n", lineMs);
  std::printf("line time / render time: %.0f (aim: at least 100)\n", lineMs / perReceiptMs);
  return 0;
}
