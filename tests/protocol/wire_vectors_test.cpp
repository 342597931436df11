// Known answers produced by tests/protocol/make_vectors.py, an independent implementation of
// the framing in Python (its own MT19937, the payload cipher built on raw AES blocks).
// Regenerate with: /usr/bin/python3 tests/protocol/make_vectors.py
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/ctr_stream.h"
#include "protocol/datagram.h"
#include "protocol/message_map.h"
#include "protocol/proxy_request_header.h"
#include "protocol/protocol_test_util.h"

namespace {

// The number in each name is the plaintext length in bytes; the ciphertext has the same length, so
// 16 bytes make 32 hex digits.
const char* kPayload16 =
    "fc3b4604d6a170607ace730ea42c6314";
const char* kPayload17 =
    "19de903c99c635283126fe760cb2d658e3";
const char* kPayload31 =
    "6fa8d5974532e3f3e95de09d37bff087512717026cf6da48a4bf33fcc249e5";
const char* kPayload32 =
    "8e493476a4d3021208bc017cd65e1166725c849deb3630b03028ad48657c0c14";
const char* kPayload33 =
    "4681fcbe6c1bcadac074c9b41e96d9aeba949a4b5752435c49a6b14c9ff4f4a102";
const char* kPayload47 =
    "22e598da087faebea410add07af2bdcadef02831479a9c1c9c8401e4c9d0a0b85ba6beb6cc52c8ffc5fb29a78aaf97";
const char* kPayload100 =
    "09ceb3f1235485958f3b86fb51d996e1f5db031a6cb1b737b7af2acfe2fb8b9387fbb9160c87d73277dc2c3b399a76cc"
    "b544e00a5a17c83b6355abb418cce4713a20bc0de6b935cb0e9baf658b0e5d53c5509afac11a1ef1e2ef8e57d9a2bb01"
    "3df456bb";
const char* kDatagram =
    "d992e0f2c1b368e4e8db47a8f7cf0c85597e73d2f27050e73ac59d1a16fe47baab0a652bea434c7b6e87f1ff5e2b25a7"
    "704d8811edec0bae79a9eae7fd46f2ec375a57a975dcda8fed3b8a47705170abed2d7b25b9ed38493915efe0e3107267"
    "006bc0b82241e57da1ddb5d28930a409b93815d739f032f39ed236";
const char* kCtrlDatagram =
    "724997fa03b65cb439900d77366fb2c419aaec13eaa7a7df833d751be0e666104af2ba0c77f252cd695e949d0ae4eb0c"
    "ba757fa88ef2f54b3f2ac90461dd8ae836821f7cca5d46d267191e06d06506b7c76704d5512c0ec5fa6aa61d93e20a88"
    "a95fdc4afe1ad37c6946a7c7068e252dfd69ce561f05b345542df9aaacdf6d67098114a7a7d5135829cf85d7834dbd18"
    "d173b903aa63a1cf331a409f568707fa4c7eaea387ced4363aacc1af4d9a1d1ebe38af9fcca50a5cce7c30227b0568ab"
    "142cbeb1118e97dbbf0ab8462b6587f399e1629d253b392d4e49145e647f65607088e6815028d83212a8cdd8f09328ac"
    "fd95240a48348f6255d2e4ac9ae3107726b6b74116b7e58570319f181eef1ce6869cad71c09a5bafc333360eb7586fc7"
    "11a60f45fea256f815e5cd08cdd50bea5177e6ff4b949268307fbf5f251878dba1b1481415ea55d19f085adba72cf5b3"
    "eaa47b0225e59c6efc5fe00416ff710bcd3122cc8a5662a96cda49ec2af14bd8824131db850be2ca974ab35e65ed4e44"
    "5edcbc9cebedff59dc1178cc7d9ca875c9641443642b554d7a1bf2d00ee2da161a37dc1d958b223622978da6fec279d1"
    "db6d44a5d228a1ca80b23a772a6fe1eb0738346a717e8cae2c00dd0cb1ca2093699c1293db94767bb4fb1964e856f93c"
    "60220b6698f2a0a781664200c941a8d506a772a62c55d62780ae6fcea4996a84bdb0a6d5c1700140ed6ab689cded18c9"
    "003fddf934e713862a62ca27afaef09d2562d7d7c2d392777e";
// Hex of the encoded text itself, before any encryption, so it depends on the map, the seed and
// the padding draws but on no key.
const char* kPingText =
    "633d70696e670a5f3d6a716f746268707a776f6e776c7a6f73707163736e737372636961746b6d61746c647a6e6b6161"
    "706a70746468796c646d61727775766c76796663656a7a6f6c62786e7179767a6d63677966706e63667973746e6f6e6a"
    "697a6f6f686c70616276776266627a6b777365776c787464666a78736b796b61617062706478766f696e6a79796a6765"
    "777a72766c646d746b74796b7370786e77746b776d6f747570756e747065776165716d786561726d7164727567657261"
    "71796d6665676177746a796d7a6a727969737767767276736e6c656b6b766e616c6c787378646e707974776b7a6d7269"
    "767679647079747278656e617263646862786e78656f68767171696e6c73657161636c7876787678786f677a6765616a"
    "757a677a796563777a62636b716477706c7577706b666b657766796c61746870617879766c786c6b777869637967746e"
    "636a7475716a74727a6666667961736565677978716b636b67647a7a7269756b6a7374657a736b77616d6f6e79636b68"
    "757a647571706e6570776a61746c6773706b636779656c68716576626466676e6b7061776675747968757567677a6965"
    "626e64666e717373726b6a7a736c627367686673667a6268796c73716967617a776b6f756e67657465646e7962697669"
    "76757375656473646e786e66697061766b676975726667756569646d71646c68786774726f726d796a77677762746478"
    "7169616b6e6f7664656f6866717272776f797378677363656c776a7765646a6a6967646d7571796b787674767a65616a"
    "727361696770716175746d6877736577707769706e6d66626e626465696d6b6f77677570656773686d6e616a696f6664"
    "76646a7063756f706f6b74696e687169617a7a6b6274736f63677a77716a6f736977696962646f61777165676a6c6f7a"
    "6d736c617274706b736968646664767564757475777561716b796f757964656273736c7a6975706e647768746f746878"
    "7877646778646a72636e72647563626d6662716b6261736963756d70707673636e777679656a627477727777736e6c6e"
    "7263787776736f75636a6563677a78687a636f6f74696d6d706c6f65677876717268746c74626574646f6d70727a6268"
    "626d6773636a727a6a687061796e627863716c666779796d766461737577666d7a";
const char* kEmptyText40 =
    "5f3d6a76676d7065646d6c757262";
const char* kObscure =
    "489de6da0b7ed43f1fae1a06425edc182fa6b19d74d9fa278d204154071f6752af86434ec3f4ef08aaa4a935790d4ec5"
    "90a7ee3879c6feb325609a8a04d690eac9a05dc3ad84bc54b3aa6530440c2cb02099410c3103f45b954320e0d248f20e"
    "ad334873a34e607539219451475d094a1a7aec13a32b29b5cbf8a388aaeb8585bc3bc00427dedc0e21185211e7176383"
    "f0722618eb9e0a415c759fef288ec0f91ebf71dbf091925e3ab7b4c06830af43a301d147f54048c14173cbf533cdde13"
    "2a1adf2c52f59e1caf16f6fa06ccde526c35d6a38fa69094addad4b1fe446f62eba030b17b6c4f5ec815618ad331ab75"
    "f17938ef9d92af0232d0fdbb0a0fabcdd033bbd070b1a3486b48f5abaefe1fcce9be868c70df43ea3f43e61424285e5d"
    "1271e6fa4fce70d4494f2111ce94505245c9fad577a610433de857567fecc6bba31735482cafbd7aa9eb36f77dc83071"
    "7a7a10387a4b95504ceb3872ce092e52a4d102c5e7e44fc31cfb78770a4b2198e266b77c6de24ad7811f4a9fb2b97ac7"
    "f5d50561c7eeba80f8645a87036dd39a74f4da35396c20838e24af686c922735a1f97fe7faefa45a03ffa5c5c19a18f4"
    "a28bfba489eed6e3ad0d339e36d904304e5df3d70571f4217f68a23452d7289e7f35fcf8675a9b6427f456568a8644a6"
    "c9da1a672ab4ca6cacb438ad203480f0b9ffb9b3426e96399457bc715b33a9ddb5705c63d5b84737ae9df13dabf5779d"
    "08f9";
// The first 16 bytes are the handshake key as the test sets it, 00 to 0f, sent in clear; the rest
// is encrypted.
const char* kProxyRequest =
    "000102030405060708090a0b0c0d0e0fc6a13b0cf4b228eb0b62b068cff5e849427721a7a6f3802a7c4e8bd552c31532"
    "70efe632fbf9c5ef87ed1f0d06e7baf684a74713075dc8676d304e32e5de8b";
const char* kCtrBody =
    "4ee98e6ea1959929745adc57bf6bda7a659f46ab0252e82179cfc4f35cb978d46853c6d579e643760e36caa068615d22"
    "35da";

// Uses a fixed session key, 0x10 to 0x1f, in place of a random one so that output can be compared
// byte for byte. Changing it invalidates the payload, datagram, opening and counter-mode vectors;
// the padding and proxy request vectors do not use it.
class WireVectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 16; ++i) sessionKey[i] = static_cast<uint8_t>(0x10 + i);
    ASSERT_EQ(enc.setKeyEnc(sessionKey, 128), 0);
    ASSERT_EQ(dec.setKeyDec(sessionKey, 128), 0);
  }
  uint8_t sessionKey[16];
  AesContext enc;
  AesContext dec;
};

TEST_F(WireVectorsTest, PayloadCipher) {
  // The lengths sit around the 16-byte block edges: 17 and 33 are one byte over, 31 and 47 one
  // short, and 100 is six blocks plus 4 bytes. Each plaintext is a prefix of the longer ones, yet
  // the answers differ from their first byte, so even the start of the output depends on the
  // length or on later bytes. A payload therefore cannot be encrypted piece by piece as it
  // arrives.
  struct Case {
    size_t length;
    const char* cipher;
  } cases[] = {{16, kPayload16}, {17, kPayload17}, {31, kPayload31}, {32, kPayload32},
               {33, kPayload33}, {47, kPayload47}, {100, kPayload100}};
  for (const auto& c : cases) {
    std::vector<uint8_t> plain(c.length);
    // The cast wraps modulo 256: i = 36 gives 255 and i = 37 gives 6.
    for (size_t i = 0; i < c.length; ++i) plain[i] = static_cast<uint8_t>(7 * i + 3);
    std::vector<uint8_t> cipher(c.length);
    encryptPayload(plain.data(), cipher.data(), c.length, enc);
    EXPECT_EQ(toHex(cipher), c.cipher) << c.length;
    // Works in place: from here on cipher holds the recovered plaintext, which is why it is
    // compared with plain.
    decryptPayload(cipher.data(), c.length, dec);
    EXPECT_EQ(cipher, plain) << c.length;
  }
}

TEST_F(WireVectorsTest, WholeDatagrams) {
  std::vector<uint8_t> payload(40);
  for (size_t i = 0; i < 40; ++i) payload[i] = static_cast<uint8_t>(i);
  // The seed is part of the known answer, and so are the number and order of draws. A change in
  // how many values the builder takes changes the bytes even if the layout stays the same.
  Mt19937 g(12345);
  std::vector<uint8_t> out;
  buildDatagram(payload.data(), payload.size(), g, "sess-42", enc, out);
  EXPECT_EQ(toHex(out), kDatagram);

  // A control message: padding and header from one generator, as the transport does it.
  Mt19937 c(99);
  // The padding is drawn from c here, before buildDatagram draws from it below. Separate
  // generators, or the other order, would no longer match the vector.
  std::vector<uint8_t> ctrl = buildCommandPayload(CommandCode_Ctrl, encodeMessageMap({{"c", "ping"}}, c));
  // out still holds the first datagram. The comparison covers the whole vector, so the builder has
  // to replace the old contents.
  buildDatagram(ctrl.data(), ctrl.size(), c, "S1", enc, out);
  EXPECT_EQ(toHex(out), kCtrlDatagram);
}

TEST_F(WireVectorsTest, MessagePadding) {
  Mt19937 a(1);
  std::string ping = encodeMessageMap({{"c", "ping"}}, a);
  EXPECT_EQ(toHex(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()), kPingText);
  // A second generator with its own seed keeps this answer independent of how many draws the ping
  // text took.
  Mt19937 b(2);
  // An empty map still yields text, since padding is added. The answer is 14 bytes for an argument
  // of 40, so the argument is not the exact length.
  std::string empty = encodeMessageMap({}, b, 40);
  EXPECT_EQ(toHex(reinterpret_cast<const uint8_t*>(empty.data()), empty.size()), kEmptyText40);
}

TEST_F(WireVectorsTest, OpeningDatagram) {
  Mt19937 g(777);
  std::vector<uint8_t> k(16), v(16);
  // The draws alternate: k[0], v[0], k[1], v[1] and so on, each keeping the low 8 bits. Filling
  // all of k first would give other values and break the vector.
  for (size_t i = 0; i < 16; ++i) {
    k[i] = static_cast<uint8_t>(g.next());
    v[i] = static_cast<uint8_t>(g.next());
  }
  // A made-up block of the usual 132 bytes, 4 of tag and 128 of pattern, where 3 * i wraps from
  // 255 at i = 85 to 2 at i = 86. Real OAEP output is random and could not be part of a fixed
  // answer. Nothing unwraps the block here, so it need not be valid.
  std::vector<uint8_t> keyBlock = {'O', 'A', 'E', 'P'};
  for (int i = 0; i < 128; ++i) keyBlock.push_back(static_cast<uint8_t>(3 * i));
  std::vector<uint8_t> out;
  out.reserve(2000);
  // g continues after the 32 draws made for k and v, so the loop above has to run first.
  buffer_obscure_packet(g, out, k, v, keyBlock, enc, {{"c", "obs"}, {"pv", "2"}});
  EXPECT_EQ(toHex(out), kObscure);
}

TEST_F(WireVectorsTest, ProxyRequest) {
  ProxyRequestHeader header;
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  // Sets a known key instead of calling generateKey, so that the request comes out the same on
  // every run.
  ASSERT_EQ(header.setKey(key), 0);
  Mt19937 g(4242);
  // The session id is given and the key argument is empty, the reverse of the end-to-end proxy
  // test, which sends a key block. 37 is just the body length to announce; no body is built.
  std::vector<uint8_t> request = header.buildRequest("sid-1", "", "00112233445566778899aabbccddeeff", 37, g);
  EXPECT_EQ(toHex(request), kProxyRequest);
}

TEST_F(WireVectorsTest, CtrBodyStream) {
  uint8_t nonce[16];
  // The nonce ends in 0xFE 0xFF. With the usual big-endian counter the second block overflows the
  // last byte and carries into the one before it, giving 0xFF 0x00, so a counter that drops the
  // carry fails from byte 16 on.
  for (int i = 0; i < 16; ++i) nonce[i] = static_cast<uint8_t>(0xF0 + i);
  CtrStream stream(&enc, nonce);
  // 50 bytes are three whole blocks and 2 bytes of a fourth, so the vector also covers a key
  // stream block that is used only in part.
  std::vector<uint8_t> body(50, 0x5a);
  stream.apply(body.data(), body.size());
  EXPECT_EQ(toHex(body), kCtrBody);
}

}  // namespace
