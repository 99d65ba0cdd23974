/*
 * Checks hashing against three kinds of reference: published vectors, an outside b3sum program,
 * and this library's own simpler calls. The vectors anchor the one-shot functions, and the other
 * tests then use those functions as the expected answer for split input, bulk group hashing and
 * hand-built trees. Inputs come from pattern(), so a failure repeats with the same bytes. The
 * kernel level is shared state: the parameterized fixture forces it before each test body and puts
 * the detected level back afterwards, which the tests outside that fixture rely on.
 */
#include "platform/blake3/blake3.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/blake3/kernel.h"
#include "platform/encoding/hex.h"
#include "tests/support/temp_dir.h"

namespace brennoak::blake3 {
namespace {

using encoding::to_hex;
using testing::CommandResult;
using testing::TempDir;

// The period of 251 is prime, so it never lines up with the 64-byte blocks or 1024-byte chunks.
// Chunk 0 starts with byte 0, while chunk 1 starts with 1024 % 251 = 20, and the second group
// starts with 16384 % 251 = 69. Code that swapped or repeated a chunk would therefore see
// different bytes and give a different hash, which a constant fill would hide. A length of 0 gives
// an empty vector.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// The text is exactly 32 characters, so the loop fills the whole key and leaves out the string's
// terminator. The keyed column of the vectors holds only for these exact bytes.
const Key kVectorKey = [] {
  Key k;
  std::string_view text = "whats the Elvish word for friend";
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(text[i]);
  return k;
}();
// The derive column depends on every character of this string, so it must stay exactly as it is,
// spaces and punctuation included.
constexpr std::string_view kVectorContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// One input length with its expected output as lower-case hex, one string per mode. Each string
// has 262 characters for 131 bytes. That is two full 64-byte output blocks and 3 bytes of a third,
// so a single comparison covers the step from block to block and a partial last block. The first
// 64 characters are the ordinary 32-byte hash.
struct Vector {
  std::size_t len;
  const char* hash;
  const char* keyed;
  const char* derive;
};

// The published test vectors: input i % 251 of each length, 131 bytes of output in each mode.
const Vector kVectors[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333"
     "050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9"
     "ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26b18171a2f22a4b94822c701f10715"
     "3dba24918c4bae4d2945c20ece13387627d3b73cbf97b797d5e59948c7ef788f54372df45e45e4293c7dc18c1d411"
     "44a9758be58960856be1eabbe22c2653190de560ca3b2ac4aa692a9210694254c371e851bc8f",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f13bdd"
     "d573c098c3f17361f1f206b8cad9d088aa4a3f746752c6b0ce6a83b0da81d59649257cdf8eb3e9f7d4998e41021fa"
     "c119deefb896224ac99f860011f73609e6e0e4540f93b273e56547dfd3aa1a035ba6689d89a0"},
    {1,
     "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5ff"
     "b86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba42f07"
     "fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b6568c0490609413006fbd428eb3fd"
     "14e7756d90f73a4725fad147f7bf70fd61c4e0cf7074885e92b0e3f125978b4154986d4fb202a3f331a3fb6cf349a"
     "3a70e49990f98fe4289761c8602c4e6ab1138d31d3b62218078b2f3ba9a88e1d08d0dd4cea11",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b97c5477f535361"
     "caefca0b5d8c4746441c57617111933158950670f9aa8a05d791daae10ac683cbef8faf897c84e6114a59d2173c3f"
     "417023a35d6983f2c7dfa57e7fc559ad751dbfb9ffab39c2ef8c4aafebc9ae973a64f0c76551"},
    {1023,
     "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b05592b15607500e1e"
     "8dd56bc6c7fc063715b7a1d737df5bad3339c56778957d870eb9717b57ea3d9fb68d1b55127bba6a906a4a24bbd5a"
     "cb2d123a37b28f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09b6522d9c8d822f2f28f485",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e890316d2e6d8b8c25b0a5b2180f94"
     "fb1a158ef508c3cde45e2966bd796a696d3e13efd86259d756387d9becf5c8bf1ce2192b87025152907b6d8cc33d1"
     "7826d8b7b9bc97e38c3c85108ef09f013e01c229c20a83d9e8efac5b37470da28575fd755a10",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea59c413264404661e9e4d955409dfe4"
     "ad3aa487871bcd454ed12abfe2c2b1eb7757588cf6cb18d2eccad49e018c0d0fec323bec82bf1644c6325717d13ea"
     "712e6840d3e6e730d35553f59eff5377a9c350bcc1556694b924b858f329c44ee64b884ef00d"},
    {1024,
     "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8fcec8"
     "3a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204c0086bb22b7c93d4"
     "65efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9afa684e",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4a78bc838c72852d4f49c864acb7ad"
     "afe2478e824afe51c8919d06168414c265f298a8094b1ad813a9b8614acabac321f24ce61c5a5346eb519520d38ec"
     "c43e89b5000236df0597243e4d2493fd626730e2ba17ac4d8824d09d1a4a8f57b8227778e2de",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a6896843027066c23b601d3ddfb391e90d5c8eccde"
     "f4ae2a264bce9e612ba15e2bc9d654af1481b2e75dbabe615974f1070bba84d56853265a34330b4766f8e75edd1f4"
     "a1650476c10802f22b64bd3919d246ba20a17558bc51c199efdec67e80a227251808d8ce5bad"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf2"
     "55de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb5"
     "54e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69362396b77fdc0d2634a5529708437"
     "22066c3c15902ae5097e00ff53f1e116f1cd5352720113a837ab2452cafbde4d54085d9cf5d21ca613071551b25d5"
     "2e69d6c81123872b6f19cd3bc1333edf0c52b94de23ba772cf82636cff4542540a7738d5b930",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9066273ab6e212"
     "3bc835b408b067d88f96addb550d96b6852dad38e320b9d940f86db74d398c770f462118b35d2724efa13da971944"
     "91d96dd37c3c09cbef665953f2ee85ec83d88b88d11547a6f911c8217cca46defa2751e7f3ad"},
    {2048,
     "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a60bf80001410ec9eea6698cd537"
     "939fad4749edd484cb541aced55cd9bf54764d063f23f6f1e32e12958ba5cfeb1bf618ad094266d4fc3c968c2088f"
     "677454c288c67ba0dba337b9d91c7e1ba586dc9a5bc2d5e90c14f53a8863ac75655461cea8f9",
     "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd10173b961cd574288194b23ece278c"
     "330fbb8585485e74967f31352a8183aa782b2b22f26cdcadb61eed1a5bc144b8198fbb0c13abbf8e3192c145d0a5c"
     "21633b0ef86054f42809df823389ee40811a5910dcbd1018af31c3b43aa55201ed4edaac74fe",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23e2c11a1ebffcea4d80447867b61ba"
     "db1383d842d4e79645d48dd82ccba290769caa7af8eaa1bd78a2a5e6e94fbdab78d9c7b74e894879f6a515257ccf6"
     "f95056f4e25390f24f6b35ffbb74b766202569b1d797f2d4bd9d17524c720107f985f4ddc583"},
    {2049,
     "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d74103403822a2e0bc1e"
     "b193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962b5c2ec92f0c74eb5448d519713e09413719431c802"
     "f948dd5d90425a4ecdadece9eb178d80f26efccae630734dff63340285adec2aed3b51073ad3",
     "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5f9a88abfefdfa1e00b418971f2b39"
     "c64ca621e8eb37fceac57fd0c8fc8e117d43b81447be22d5d8186f8f5919ba6bcc6846bd7d50726c06d245672c2ad"
     "4f61702c646499ee1173daa061ffe15bf45a631e2946d616a4c345822f1151284712f76b2b0e",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf27316d8e9e79081a80b046b60f6a2636"
     "16f33ca464bd78d79fa18200d06c7fc9bffd808cc4755277a7d5e09da0f29ed150f6537ea9bed946227ff184cc66a"
     "72a5f8c1e4bd8b04e81cf40fe6dc4427ad5678311a61f4ffc39d195589bdbc670f63ae70f4b6"},
    {3072,
     "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a3f6b0b978d6608335c09dc94ccf"
     "682f9951cdfc501bfe47b9c9189a6fc7b404d120258506341a6d802857322fbd20d3e5dae05b95c88793fa83db1cb"
     "08e7d8008d1599b6209d78336e24839724c191b2a52a80448306e0daa84a3fdb566661a37e11",
     "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df19177022f302d0529e4174cc507c4636712"
     "17975e81dab02b8fdeb0d7ccc7568dd22574c783a76be215441b32e91b9a904be8ea81f7a0afd14bad8ee7c8efc30"
     "5ace5d3dd61b996febe8da4f56ca0919359a7533216e2999fc87ff7d8f176fbecb3d6f34278b",
     "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b3604131bbd6e3ba573b6dd682fa0a"
     "63e5b165d39fc43a625d00207607a2bfeb65ff1d29292152e26b298868e3b87be95d6458f6f2ce6118437b632415a"
     "be6ad522874bcd79e4030a5e7bad2efa90a7a7c67e93f0a18fb28369d0a9329ab5c24134ccb0"},
    {3073,
     "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd39a27ae3b79d68d89da9bf25bc2713"
     "9ae65a324918a5f9b7828181e52cf373c84f35b639b7fccbb985b6f2fa56aea0c18f531203497b8bbd3a07ceb5926"
     "f1cab74d14bd66486d9a91eba99059a98bd1cd25876b2af5a76c3e9eed554ed72ea952b603bf",
     "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a96d6da3fe985054d3478865be9a09"
     "2250839a697bbda74e279e8a9e69f0025e4cfddd6cfb434b1cd9543aaf97c635d1b451a4386041e4bb100f5e45407"
     "cbbc24fa53ea2de3536ccb329e4eb9466ec37093a42cf62b82903c696a93a50b702c80f3c3c5",
     "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081576288e552647a9d86481c2cae75c"
     "2dd4e7c5195fb9ada1ef50e9c5098c249d743929191441301c69e1f48505a4305ec1778450ee48b8e69dc23a25960"
     "fe33070ea549119599760a8a2d28aeca06b8c5e9ba58bc19e11fe57b6ee98aa44b2a8e6b14a5"},
    {4096,
     "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e9690289e9409ddb1b99768eafe1623da"
     "896faf7e1114bebeadc1be30829b6f8af707d85c298f4f0ff4d9438aef948335612ae921e76d411c3a9111df62d27"
     "eaf871959ae0062b5492a0feb98ef3ed4af277f5395172dbe5c311918ea0074ce0036454f620",
     "befc660aea2f1718884cd8deb9902811d332f4fc4a38cf7c7300d597a081bfc0bbb64a36edb564e01e4b4aaf3b060"
     "092a6b838bea44afebd2deb8298fa562b7b597c757b9df4c911c3ca462e2ac89e9a787357aaf74c3b56d5c07bc93c"
     "e899568a3eb17d9250c20f6c5f6c1e792ec9a2dcb715398d5a6ec6d5c54f586a00403a1af1de",
     "1e0d7f3db8c414c97c6307cbda6cd27ac3b030949da8e23be1a1a924ad2f25b9d78038f7b198596c6cc4a9ccf9322"
     "3c08722d684f240ff6569075ed81591fd93f9fff1110b3a75bc67e426012e5588959cc5a4c192173a03c00731cf84"
     "544f65a2fb9378989f72e9694a6a394a8a30997c2e67f95a504e631cd2c5f55246024761b245"},
    {4097,
     "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505f91b0b5600a11251652eacfa949"
     "7b31cd3c409ce2e45cfe6c0a016967316c426bd26f619eab5d70af9a418b845c608840390f361630bd497b1ab4401"
     "9316357c61dbe091ce72fc16dc340ac3d6e009e050b3adac4b5b2c92e722cffdc46501531956",
     "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc606db4976cfdd266ae0abf667d948"
     "1831ff12e0caa268e7d3e57260c0824115a54ce595ccc897786d9dcbf495599cfd90157186a46ec800a6763f1c59e"
     "36197e9939e900809f7077c102f888caaf864b253bc41eea812656d46742e4ea42769f89b83f",
     "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8a897f66a400fed9198fd61dd2d58d"
     "382458e64e100128075fc54b860934e8de2e84170734b06e1d212a117100820dbc48292d148afa50567b8b84b1ec3"
     "36ae10d40c8c975a624996e12de31abbe135d9d159375739c333798a80c64ae895e51e22f3ad"},
    {5120,
     "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833acc61c8fdc114a2010ce8038c853e"
     "121e1544985133fccdd0a2d507e8e615e611e9a0ba4f47915f49e53d721816a9198e8b30f12d20ec3689989175f1b"
     "f7a300eee0d9321fad8da232ece6efb8e9fd81b42ad161f6b9550a069e66b11b40487a5f5059",
     "2c493e48e9b9bf31e0553a22b23503c0a3388f035cece68eb438d22fa1943e209b4dc9209cd80ce7c1f7c9a744658"
     "e7e288465717ae6e56d5463d4f80cdb2ef56495f6a4f5487f69749af0c34c2cdfa857f3056bf8d807336a14d7b89b"
     "f62bef2fb54f9af6a546f818dc1e98b9e07f8a5834da50fa28fb5874af91bf06020d1bf0120e",
     "7a7acac8a02adcf3038d74cdd1d34527de8a0fcc0ee3399d1262397ce5817f6055d0cefd84d9d57fe792d65a278fd"
     "20384ac6c30fdb340092f1a74a92ace99c482b28f0fc0ef3b923e56ade20c6dba47e49227166251337d80a037e987"
     "ad3a7f728b5ab6dfafd6e2ab1bd583a95d9c895ba9c2422c24ea0f62961f0dca45cad47bfa0d"},
    {5121,
     "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff96adaab0613a6146cdaabe498c3a9"
     "4e529d3fc1da2bd08edf54ed64d40dcd6777647eac51d8277d70219a9694334a68bc8f0f23e20b0ff70ada6f84454"
     "2dfa32cd4204ca1846ef76d811cdb296f65e260227f477aa7aa008bac878f72257484f2b6c95",
     "6ccf1c34753e7a044db80798ecd0782a8f76f33563accaddbfbb2e0ea4b2d0240d07e63f13667a8d1490e5e04f13e"
     "b617aea16a8c8a5aaed1ef6fbde1b0515e3c81050b361af6ead126032998290b563e3caddeaebfab592e155f2e161"
     "fb7cba939092133f23f9e65245e58ec23457b78a2e8a125588aad6e07d7f11a85b88d375b72d",
     "b07f01e518e702f7ccb44a267e9e112d403a7b3f4883a47ffbed4b48339b3c341a0add0ac032ab5aaea1e4e5b0047"
     "07ec5681ae0fcbe3796974c0b1cf31a194740c14519273eedaabec832e8a784b6e7cfc2c5952677e6c3f2c3914454"
     "082d7eb1ce1766ac7d75a4d3001fc89544dd46b5147382240d689bbbaefc359fb6ae30263165"},
    {6144,
     "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca2054d742022da6fdda444ebc384b04a5"
     "4c3ac5839b49da7d39f6d8a9db03deab32aade156c1c0311e9b3435cde0ddba0dce7b26a376cad121294b68919350"
     "8dd63151603c6ddb866ad16c2ee41585d1633a2cea093bea714f4c5d6b903522045b20395c83",
     "3d6b6d21281d0ade5b2b016ae4034c5dec10ca7e475f90f76eac7138e9bc8f1dc35754060091dc5caf3efabe0603c"
     "60f45e415bb3407db67e6beb3d11cf8e4f7907561f05dace0c15807f4b5f389c841eb114d81a82c02a00b57206b1d"
     "11fa6e803486b048a5ce87105a686dee041207e095323dfe172df73deb8c9532066d88f9da7e",
     "2a95beae63ddce523762355cf4b9c1d8f131465780a391286a5d01abb5683a1597099e3c6488aab6c48f3c15dbe19"
     "42d21dbcdc12115d19a8b8465fb54e9053323a9178e4275647f1a9927f6439e52b7031a0b465c861a3fc531527f77"
     "58b2b888cf2f20582e9e2c593709c0a44f9c6e0f8b963994882ea4168827823eef1f64169fef"},
    {6145,
     "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f18a2cfdd73c6e39dd75ce7c1c6e3e"
     "f238fd54465f053b25d21044ccb2093beb015015532b108313b5829c3621ce324b8e14229091b7c93f32db2e4e631"
     "26a377d2a63a3597997d4f1cba59309cb4af240ba70cebff9a23d5e3ff0cdae2cfd54e070022",
     "9ac301e9e39e45e3250a7e3b3df701aa0fb6889fbd80eeecf28dbc6300fbc539f3c184ca2f59780e27a576c1d1fb9"
     "772e99fd17881d02ac7dfd39675aca918453283ed8c3169085ef4a466b91c1649cc341dfdee60e32231fc34c9c4e0"
     "b9a2ba87ca8f372589c744c15fd6f985eec15e98136f25beeb4b13c4e43dc84abcc79cd4646c",
     "379bcc61d0051dd489f686c13de00d5b14c505245103dc040d9e4dd1facab8e5114493d029bdbd295aaa744a59e31"
     "f35c7f52dba9c3642f773dd0b4262a9980a2aef811697e1305d37ba9d8b6d850ef07fe41108993180cf779aeece36"
     "3704c76483458603bbeeb693cffbbe5588d1f3535dcad888893e53d977424bb707201569a8d2"},
    {7168,
     "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a5707c321c83361793b9af62a40f43"
     "b523df1c8633cecb4cd14d00bdc79c78fca5165b863893f6d38b02ff7236c5a9a8ad2dba87d24c547cab046c29fc5"
     "bc1ed142e1de4763613bb162a5a538e6ef05ed05199d751f9eb58d332791b8d73fb74e4fce95",
     "b42835e40e9d4a7f42ad8cc04f85a963a76e18198377ed84adddeaecacc6f3fca2f01d5277d69bb681c70fa8d3609"
     "4f73ec06e452c80d2ff2257ed82e7ba348400989a65ee8daa7094ae0933e3d2210ac6395c4af24f91c2b590ef87d7"
     "788d7066ea3eaebca4c08a4f14b9a27644f99084c3543711b64a070b94f2c9d1d8a90d035d52",
     "11c37a112765370c94a51415d0d651190c288566e295d505defdad895dae223730d5a5175a38841693020669c7638"
     "f40b9bc1f9f39cf98bda7a5b54ae24218a800a2116b34665aa95d846d97ea988bfcb53dd9c055d588fa21ba789967"
     "76ea6c40bc428b53c62b5f3ccf200f647a5aae8067f0ea1976391fcc72af1945100e2a6dcb88"},
    {7169,
     "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e781798a8b20534be1ca9eb2ae2df3fae2"
     "ea60e48c6fb0b850b1385b5de0fe460dbe9d9f9b0d8db4435da75c601156df9d047f4ede008732eb17adc05d96180"
     "f8a73548522840779e6062d643b79478a6e8dbce68927f36ebf676ffa7d72d5f68f050b119c8",
     "ed9b1a922c046fdb3d423ae34e143b05ca1bf28b710432857bf738bcedbfa5113c9e28d72fcbfc020814ce3f5d4fc"
     "867f01c8f5b6caf305b3ea8a8ba2da3ab69fabcb438f19ff11f5378ad4484d75c478de425fb8e6ee809b54eec9bdb"
     "184315dc856617c09f5340451bf42fd3270a7b0b6566169f242e533777604c118a6358250f54",
     "554b0a5efea9ef183f2f9b931b7497995d9eb26f5c5c6dad2b97d62fc5ac31d99b20652c016d88ba2a611bbd76166"
     "8d5eda3e568e940faae24b0d9991c3bd25a65f770b89fdcadabcb3d1a9c1cb63e69721cacf1ae69fefdcef1e3ef41"
     "bc5312ccc17222199e47a26552c6adc460cf47a72319cb5039369d0060eaea59d6c65130f1dd"},
    {8192,
     "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a635fe51a27db045a567c1ad51be5aa3"
     "4c01c6651c4d9b5b5ac5d0fd58cf18dd61a47778566b797a8c67df7b1d60b97b19288d2d877bb2df417ace009dcb0"
     "241ca1257d62712b6a4043b4ff33f690d849da91ea3bf711ed583cb7b7a7da2839ba71309bbf",
     "dc9637c8845a770b4cbf76b8daec0eebf7dc2eac11498517f08d44c8fc00d58a4834464159dcbc12a0ba0c6d6eb41"
     "bac0ed6585cabfe0aca36a375e6c5480c22afdc40785c170f5a6b8a1107dbee282318d00d915ac9ed1143ad40765e"
     "c120042ee121cd2baa36250c618adaf9e27260fda2f94dea8fb6f08c04f8f10c78292aa46102",
     "ad01d7ae4ad059b0d33baa3c01319dcf8088094d0359e5fd45d6aeaa8b2d0c3d4c9e58958553513b67f84f8eac653"
     "aeeb02ae1d5672dcecf91cd9985a0e67f4501910ecba25555395427ccc7241d70dc21c190e2aadee875e5aae6bf19"
     "12837e53411dabf7a56cbf8e4fb780432b0d7fe6cec45024a0788cf5874616407757e9e6bef7"},
    {8193,
     "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b9a928"
     "6c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78b4e2ad04e1"
     "58e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f4e1ff6",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5f03228648fd983aef045c2fa82909"
     "34b0866b615f585149587dda2299039965328835a2b18f1d63b7e300fc76ff260b571839fe44876a4eae66cbac8c6"
     "7694411ed7e09df51068a22c6e67d6d3dd2cca8ff12e3275384006c80f4db68023f24eebba57",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f12f20a01d6d622edf3de026a4db4e4"
     "526225debb93c1237934d71c7340bb5916158cbdafe9ac3225476b6ab57a12357db3abbad7a26c6e66290e44034fb"
     "08a20a8d0ec264f309994d2810c49cfba6989d7abb095897459f5425adb48aba07c5fb3c83c0"},
    {16384,
     "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde49d764c270176e53e97bdffa58d549"
     "073f2c660be0e81293767ed4e4929f9ad34bbb39a529334c57c4a381ffd2a6d4bfdbf1482651b172aa883cc13408f"
     "a67758a3e47503f93f87720a3177325f7823251b85275f64636a8f1d599c2e49722f42e93893",
     "9e9fc4eb7cf081ea7c47d1807790ed211bfec56aa25bb7037784c13c4b707b0df9e601b101e4cf63a404dfe50f2e1"
     "865bb12edc8fca166579ce0c70dba5a5c0fc960ad6f3772183416a00bd29d4c6e651ea7620bb100c9449858bf14e1"
     "ddc9ecd35725581ca5b9160de04060045993d972571c3e8f71e9d0496bfa744656861b169d65",
     "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e160dc0b1f09caa35f2f417b9ef309d"
     "fe5ebd67f4c9507995a531374d099cf8ae317542e885ec6f589378864d3ea98716b3bbb65ef4ab5e0ab5bb298a501"
     "f19a41ec19af84a5e6b428ecd813b1a47ed91c9657c3fba11c406bc316768b58f6802c9e9b57"},
    {31744,
     "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7b77304bd55fe7"
     "3af663c02d3f52ea053ba43431ca5bab7bfea2f5e9d7121770d88f70ae9649ea713087d1914f7f312147e247f87eb"
     "2d4ffef0ac978bf7b6579d57d533355aa20b8b77b13fd09748728a5cc327a8ec470f4013226f",
     "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a4193a7258db2d9cd32a7a3ecfce46144"
     "114b15c2fcb68a618a976bd74515d47be08b628be420b5e830fade7c080e351a076fbc38641ad80c736c8a18fe3c6"
     "6ce12f95c61c2462a9770d60d0f77115bbcd3782b593016a4e728d4c06cee4505cb0c08a42ec",
     "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e9759adeb797a3fbf771b1bcea3015"
     "0a020e317982bf0d6e7d14dd9f064bc11025c25f31e81bd78a921db0174f03dd481d30e93fd8e90f8b2fee209f849"
     "f2d2a52f31719a490fb0ba7aea1e09814ee912eba111a9fde9d5c274185f7bae8ba85d300a2b"},
    {102400,
     "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b816941a2"
     "6d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f35585a52e1ac70f69131c23d611ce"
     "11ee4ab1ec2c009012d236648e77be9295dd0426f29b764d65de58eb7d01dd42248204f45f8e",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7f9dbdd3e1d81dcbca3ba241bb1876"
     "0f207710b751846faaeb9dff8262710999a59b2aa1aca298a032d94eacfadf1aa192418eb54808db23b56e3421326"
     "6aa08499a16b354f018fc4967d05f8b9d2ad87a7278337be9693fc638a3bfdbe314574ee6fc4",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6d83a3e041bc3a48df2879f4a0a3ed"
     "40e7c961c73eff740f3117a0504c2dff4786d44fb17f1549eb0ba585e40ec29bf7732f0b7e286ff8acddc4cb1e23b"
     "87ff5d824a986458dcc6a04ac83969b80637562953df51ed1a7e90a7926924d2763778be8560"},
};

// The size of the buffer is what tells finalize_xof how much to produce, so n bytes come back as
// 2n hex characters. The hasher is taken by const reference and is not changed, so the caller may
// go on feeding it.
std::string xof_hex(const Hasher& h, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  h.finalize_xof(out);
  return to_hex(out);
}

// Every test runs once per kernel level this CPU has, so each SIMD kernel is held to the same
// bytes as the portable one.
class Blake3 : public ::testing::TestWithParam<detail::Level> {
 protected:
  // Levels are compared as integers, which relies on the enumerators running from the narrowest
  // kernel to the widest. GTEST_SKIP returns from SetUp at once, so a level the CPU lacks is never
  // put in force and the test body does not run; executing such a kernel would stop the process on
  // an illegal instruction.
  void SetUp() override {
    if (static_cast<int>(GetParam()) > static_cast<int>(detail::detected_level())) {
      GTEST_SKIP() << "this CPU has no " << detail::level_name(GetParam()) << " kernel";
    }
    detail::set_level_for_testing(GetParam());
  }
  // GoogleTest calls this even after a skip or a failure. Without it a forced level would carry
  // over into later tests, including the b3sum ones, which set no level themselves, and the
  // portable level that the counter test switches to halfway.
  void TearDown() override { detail::set_level_for_testing(detail::detected_level()); }
};

// The lengths pair whole chunk counts with one byte more, such as 2048 and 2049, where the tree
// gains a leaf and changes shape. The longest ones go beyond a group: 31744 bytes are 31 chunks,
// one group and 15 chunks, and 102400 bytes are 100 chunks, six groups and 4 chunks.
TEST_P(Blake3, OfficialVectorsInEveryMode) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.len);
    auto input = pattern(v.len);
    // Copied into std::string so that substr can cut out the first 64 hex digits. Since extendable
    // output begins with the normal hash, the same entry serves both the digest checks and the
    // full-length checks.
    std::string hash_hex(v.hash), keyed_hex(v.keyed), derive_hex(v.derive);
    EXPECT_EQ(to_hex(hash(input)), hash_hex.substr(0, 64));
    EXPECT_EQ(to_hex(keyed_hash(kVectorKey, input)), keyed_hex.substr(0, 64));
    EXPECT_EQ(to_hex(derive_key(kVectorContext, input)), derive_hex.substr(0, 64));
    // update() returns a reference to the temporary Hasher. That is fine here because the
    // temporary lives until the end of the full expression, after xof_hex has returned; keeping
    // the reference in a variable for later use would leave it dangling.
    EXPECT_EQ(xof_hex(Hasher().update(input), 131), hash_hex);
    EXPECT_EQ(xof_hex(Hasher::keyed(kVectorKey).update(input), 131), keyed_hex);
    EXPECT_EQ(xof_hex(Hasher::derive_key(kVectorContext).update(input), 131), derive_hex);
  }
}

// Feeds the same input in equal pieces to a plain and a keyed hasher at once, so buffering is
// checked for both starting keys. With length 0 the inner loop never runs, so finalize() is called
// on a hasher that was never fed and must still give the hash of empty input.
TEST_P(Blake3, IncrementalEqualsOneShotForAnySplit) {
  // These sit on and just past the block, chunk and group edges. 16384 is exactly one group and
  // 16385 leaves one byte over; 70000 is four groups and 4464 bytes, and 300000 is eighteen groups
  // and 5088 bytes, so several complete subtrees have to be merged.
  const std::size_t lengths[] = {0, 1, 64, 1024, 1025, 4097, 16384, 16385, 70000, 300000};
  // One below, at and above the block and chunk sizes, so that piece ends drift across those
  // edges. 8192 is half a group, so two pieces complete one, and 65536 hands over four whole
  // groups in a single call.
  const std::size_t pieces[] = {1, 63, 64, 65, 1023, 1024, 1025, 8192, 65536};
  for (std::size_t len : lengths) {
    auto input = pattern(len);
    Digest expect = hash(input);
    Digest expect_keyed = keyed_hash(kVectorKey, input);
    for (std::size_t piece : pieces) {
      // With these numbers it drops just the piece sizes 1 and 63 for the lengths 70000 and
      // 300000.
      if (len > 20000 && piece < 64) continue;  // slow under the sanitizers, nothing new
      SCOPED_TRACE(::testing::Message() << "len " << len << " piece " << piece);
      Hasher h;
      Hasher k = Hasher::keyed(kVectorKey);
      for (std::size_t at = 0; at < len; at += piece) {
        // The last piece is cut to what is left, because subspan past the end is undefined
        // behaviour. With length 4097 and piece 1024 there are four full pieces, then one of a
        // single byte at offset 4096.
        auto part = std::span(input).subspan(at, std::min(piece, len - at));
        h.update(part);
        k.update(part);
      }
      EXPECT_EQ(h.finalize(), expect);
      EXPECT_EQ(k.finalize(), expect_keyed);
      // The count has to include input that is still buffered, so it must equal the length even
      // when the last bytes do not fill a group.
      EXPECT_EQ(h.count(), len);
    }
  }
}

// Small updates are buffered up to a group; random mixes of tiny, odd and multi-group pieces,
// with finalize in between, must cross every buffer edge without changing the hash.
TEST_P(Blake3, RandomSplitsEqualOneShot) {
  // The fixed seed makes a failing run repeatable with the same standard library. The generator is
  // declared outside both loops, so each round draws new piece sizes; seeding it inside the loop
  // would repeat the same splits.
  std::mt19937_64 rng(17);
  // 40000 bytes are two groups and 7232 bytes, so one large piece can cover the whole input.
  // 300000 bytes need several pieces even in the rounds with large ones, where a piece is at most
  // 81920 bytes.
  for (std::size_t len : {std::size_t{40000}, std::size_t{300000}}) {
    auto input = pattern(len);
    const Digest expect = hash(input);
    const Digest expect_keyed = keyed_hash(kVectorKey, input);
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(::testing::Message() << "len " << len << " round " << round);
      // Rounds alternate between mostly small pieces and pieces up to several groups.
      const std::size_t max_piece = round % 2 == 0 ? 2 * kChunkLen : 5 * kChunkGroupLen;
      Hasher h;
      Hasher k = Hasher::keyed(kVectorKey);
      std::size_t at = 0;
      while (at < len) {
        // The lower bound of 1 guarantees progress; a piece of 0 would leave the position where it
        // was.
        std::size_t piece = std::uniform_int_distribution<std::size_t>(1, max_piece)(rng);
        auto part = std::span(input).subspan(at, std::min(piece, len - at));
        h.update(part);
        k.update(part);
        // Advances by the clipped size, not by the size drawn, so the position stops exactly at
        // the input's length. Otherwise it could pass the end, and the prefix taken below would
        // reach outside the input.
        at += part.size();
        // Checks about one piece in thirteen, since each check hashes the whole prefix again from
        // the start. The hasher then goes on taking input, so a finalize() that disturbed its
        // state would show up at a later check or in the final comparison. ASSERT ends the test at
        // the first mismatch, as everything after it would fail too.
        if (piece % 13 == 0) {
          ASSERT_EQ(h.finalize(), hash(std::span(input).first(at)));
          ASSERT_EQ(h.count(), at);
        }
      }
      EXPECT_EQ(h.finalize(), expect);
      EXPECT_EQ(k.finalize(), expect_keyed);
    }
  }
}

// 2000 bytes end inside the second chunk, 976 bytes in, and also inside a block, 16 bytes past its
// start. The first finalize() therefore has to complete a partial block and chunk on the side, and
// the remaining 3000 bytes must continue from the untouched state.
TEST_P(Blake3, FinalizeKeepsStateAndResetStartsOver) {
  auto input = pattern(5000);
  Hasher h;
  h.update(std::span(input).first(2000));
  EXPECT_EQ(h.finalize(), hash(std::span(input).first(2000)));
  h.update(std::span(input).subspan(2000));
  EXPECT_EQ(h.finalize(), hash(input));
  // Reset is called on a hasher holding 5000 bytes, so leftovers from any of them would change the
  // hash of the short input that follows. The literal goes through the string_view overload on
  // both sides, so three bytes are hashed and the terminator is not.
  h.reset();
  EXPECT_EQ(h.count(), 0u);
  EXPECT_EQ(h.update("abc").finalize(), hash("abc"));

  // The keyed case shows that reset keeps the key and the mode. If it fell back to plain hashing,
  // the second pass would give hash(input) instead of the keyed hash. Feeding the same input again
  // also catches bytes left over from the first pass.
  Hasher k = Hasher::keyed(kVectorKey);
  k.update(input);
  k.reset();
  EXPECT_EQ(k.update(input).finalize(), keyed_hash(kVectorKey, input));
}

// 3000 bytes make three chunks, so the output is drawn from a parent node and not from a single
// chunk. The 300 bytes read as reference span four full output blocks and 44 bytes of a fifth.
TEST_P(Blake3, OutputReaderSeeksAnywhere) {
  Hasher h;
  h.update(pattern(3000));
  std::vector<std::uint8_t> whole(300);
  h.finalize_xof(whole);
  // The offsets surround the first 64-byte block edge. A read of 100 bytes from 63 takes the last
  // byte of block 0, all of block 1 and 35 bytes of block 2. The largest offset, 200, ends exactly
  // at byte 300, so the comparison below stays inside the reference.
  for (std::size_t at : {0, 1, 63, 64, 65, 200}) {
    OutputReader reader = h.finalize_xof();
    reader.seek(at);
    std::vector<std::uint8_t> part(100);
    reader.fill(part);
    // fill() must move the position on by the number of bytes it wrote; the piecewise read further
    // down depends on this, as it never seeks.
    EXPECT_EQ(reader.position(), at + 100);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + at)) << at;
  }
  // Reading in pieces gives the same stream.
  OutputReader reader = h.finalize_xof();
  std::vector<std::uint8_t> pieces(300);
  // The three reads cover bytes 0 to 6, 7 to 106 and 107 to 299. The second and third start in the
  // middle of a block, so the reader has to resume from its byte position and not from the next
  // whole block.
  reader.fill(std::span(pieces).first(7));
  reader.fill(std::span(pieces).subspan(7, 100));
  reader.fill(std::span(pieces).subspan(107));
  EXPECT_EQ(pieces, whole);
}

// The hash rebuilt from chunk-group values and parents, the way verified streaming walks it.
ChainingValue tree_from_groups(std::span<const std::uint8_t> data, std::uint64_t start_group,
                               std::uint64_t groups, bool is_root) {
  // A single group is a leaf. The root flag arrives here as true only when the whole input is one
  // group; otherwise the top-level parent takes it, and everything below is computed in non-root
  // form.
  if (groups == 1) {
    // The final group may be short, so its length is clipped: for 16385 bytes, group 1 is the
    // single byte at offset 16384. Empty input also works, because group 0 starts at offset 0 and
    // gives an empty span. The group number is multiplied by 16 below because the hash counts
    // chunks, not groups.
    auto bytes = data.subspan(start_group * kChunkGroupLen);
    bytes = bytes.first(std::min<std::size_t>(bytes.size(), kChunkGroupLen));
    return chunk_group_cv(bytes, start_group * kChunkGroupChunks, is_root);
  }
  // The split must follow the left-balanced rule or the result is another tree with another hash.
  // Ten groups split into 8 and 2, and five into 4 and 1. The right half starts that many groups
  // further on, so its chunk numbers continue from the left half.
  std::uint64_t left = left_leaves(groups);
  return parent_cv(tree_from_groups(data, start_group, left, false),
                   tree_from_groups(data, start_group + left, groups - left, false), is_root);
}

TEST_P(Blake3, ChunkGroupsAndParentsRebuildTheHash) {
  // The cases give one group for 0, 1 and 16384 bytes, then 2, 3, 5 and 10 groups. In the
  // five-group case the last group lacks one byte, and in the ten-group case it holds only 5
  // bytes.
  for (std::size_t len : {0, 1, 16384, 16385, 3 * 16384, 5 * 16384 - 1, 9 * 16384 + 5}) {
    SCOPED_TRACE(len);
    auto input = pattern(len);
    // Rounds up to whole groups, with a minimum of one. For 0 bytes the division gives 16383 /
    // 16384 = 0, yet empty input still has one leaf to hash, and with zero groups the recursion
    // would have no base case to reach.
    std::uint64_t groups = std::max<std::uint64_t>(1, (len + kChunkGroupLen - 1) / kChunkGroupLen);
    EXPECT_EQ(tree_from_groups(input, 0, groups, true), hash(input));
  }
  // Whole groups in bulk equal one at a time, also away from chunk 0 and past one batch.
  auto input = pattern(37 * kChunkGroupLen);
  // One slot per group. Because 37 is odd, any kernel that takes an even number of groups at a
  // time is left with a remainder, so the leftover path is checked as well as the full batches.
  std::vector<ChainingValue> bulk(37);
  // Starts at chunk 80, so group g begins at chunk 80 + 16g and the last one at 656. The
  // single-group call below has to be given the same chunk number, otherwise the values would
  // rightly differ.
  chunk_group_cvs(input, 16 * 5, bulk);
  for (std::size_t g = 0; g < 37; ++g) {
    auto bytes = std::span(input).subspan(g * kChunkGroupLen, kChunkGroupLen);
    EXPECT_EQ(bulk[g], chunk_group_cv(bytes, 16 * (5 + g), false)) << g;
  }
  // A subtree at a chunk offset is not the same value as at offset 0.
  auto group = std::span(input).first(kChunkGroupLen);
  EXPECT_NE(chunk_group_cv(group, 0, false), chunk_group_cv(group, 16, false));
  // The root form marks the last compression differently, so the same bytes at the same offset
  // give another value. Using a non-root value as a whole-input hash, or the other way round,
  // therefore cannot match.
  EXPECT_NE(chunk_group_cv(group, 0, false), chunk_group_cv(group, 0, true));
  // Asking for the whole input as one subtree must agree with hash(). The start chunk has to be 0
  // here because the root form is requested.
  EXPECT_EQ(subtree_cv(input, 0, true), hash(input));
}

// Groups scattered in memory (each after a gap, in no order of their chunk numbers) and parent
// pairs hashed side by side equal one at a time, across more than one batch of the kernels.
TEST_P(Blake3, ScatteredGroupsAndParentsSideBySideEqualOneAtATime) {
  // An odd count again leaves a remainder after even-sized batches. It also shares no factor with
  // the 7 used to shuffle the chunk numbers, so each group gets a different one.
  constexpr std::size_t kGroups = 41;
  auto input = pattern(kGroups * (kChunkGroupLen + 64));
  std::vector<const std::uint8_t*> groups;
  std::vector<std::uint64_t> starts;
  for (std::size_t g = 0; g < kGroups; ++g) {
    // Groups lie 16448 bytes apart, with 64 unused bytes before each. A kernel that walked on from
    // the first pointer instead of reading each pointer would hash gap bytes. The last group ends
    // exactly at the end of the input, since 41 * 16448 is its length.
    groups.push_back(input.data() + g * (kChunkGroupLen + 64) + 64);
    // Multiplying by 7 modulo 41 gives each number from 0 to 40 once, out of order: group 1 starts
    // at chunk 112 and group 6 at chunk 16. This catches code that takes the first start and adds
    // 16 per group.
    starts.push_back(16 * ((g * 7) % kGroups));
  }
  std::vector<ChainingValue> got(kGroups);
  chunk_group_cvs(groups, starts, got);
  for (std::size_t g = 0; g < kGroups; ++g) {
    // Results are matched by position in the pointer list, not by chunk number: slot g belongs to
    // groups[g].
    EXPECT_EQ(got[g], chunk_group_cv(std::span(groups[g], kChunkGroupLen), starts[g], false)) << g;
  }

  constexpr std::size_t kPairs = 150;
  std::vector<const std::uint8_t*> pairs;
  // Each pair is simply 64 bytes of the pattern, as any 64 bytes can stand for two chaining
  // values. The starts are 0, 101, 202, 300 and so on, so the pairs are not adjacent, and many
  // begin at odd offsets where a load that needs alignment would fail. The last pair ends at byte
  // 14966, well inside the input.
  for (std::size_t i = 0; i < kPairs; ++i) pairs.push_back(input.data() + 100 * i + i % 3);
  std::vector<ChainingValue> parents(kPairs);
  parent_cvs(pairs, parents);
  for (std::size_t i = 0; i < kPairs; ++i) {
    // Splits the 64 bytes the way parent_cvs reads them, left child first. The order matters,
    // because swapping the children gives a different parent.
    ChainingValue left, right;
    std::copy(pairs[i], pairs[i] + 32, left.begin());
    std::copy(pairs[i] + 32, pairs[i] + 64, right.begin());
    EXPECT_EQ(parents[i], parent_cv(left, right, false)) << i;
  }
}

// Chunk counters past 2^32 carry into the high word; every kernel must carry like the portable one.
TEST_P(Blake3, CounterCarriesIntoTheHighWord) {
  // Six groups start at chunk 2^32 - 48. Groups 0 to 2 use chunk numbers up to 2^32 - 1, whose
  // high word is 0, and group 3 starts at exactly 2^32, where the low word returns to 0 and the
  // high word becomes 1. One call thus holds groups from both sides of the carry.
  auto input = pattern(6 * kChunkGroupLen);
  const std::uint64_t start = (std::uint64_t{1} << 32) - 3 * kChunkGroupChunks;
  std::vector<ChainingValue> wide(6);
  // This call must come before the switch to the portable level. It runs on the kernel under test,
  // while the expected values below come from portable code; with the order reversed, portable
  // code would only be compared with itself.
  chunk_group_cvs(input, start, wide);
  detail::set_level_for_testing(detail::Level::kPortable);
  for (std::size_t g = 0; g < 6; ++g) {
    auto bytes = std::span(input).subspan(g * kChunkGroupLen, kChunkGroupLen);
    EXPECT_EQ(wide[g], chunk_group_cv(bytes, start + g * kChunkGroupChunks, false)) << g;
  }
}

// A power of two splits in half because the left side must be strictly smaller than the whole: 8
// leaves give 4 and 4, not 8 and 0. One leaf more moves the split up, so 9 gives 8 and 1. Both 257
// and 258 keep 256 on the left, and the case of 2^40 leaves shows that counts above 32 bits are
// not cut short.
TEST(Blake3Tree, LeftBalancedShape) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {2, 1},     {3, 2},     {4, 2},
      {5, 4},     {8, 4},     {9, 8},
      {257, 256}, {258, 256}, {1ull << 40, 1ull << 39}};
  for (auto [n, left] : cases) EXPECT_EQ(left_leaves(n), left) << n;
}

// All four levels are listed whatever the CPU offers, so the set of test names is the same on each
// machine, and SetUp skips those that cannot run.
INSTANTIATE_TEST_SUITE_P(Kernels, Blake3,
                         ::testing::Values(detail::Level::kPortable, detail::Level::kSse41,
                                           detail::Level::kAvx2, detail::Level::kAvx512),
                         [](const auto& info) {
                           // The level's name becomes the last part of the test name, so a failure
                           // shows which kernel broke. GoogleTest needs these suffixes to be
                           // unique and made of letters, digits and underscores.
                           return std::string(detail::level_name(info.param));
                         });

// ---- against b3sum, an independent implementation ----

class Blake3AgainstB3sum : public ::testing::Test {
 protected:
  // Skips instead of failing when the program is absent, so the suite still passes on machines
  // without it. No kernel level is forced here, so these comparisons run at the level left in
  // force by the rest of the program.
  void SetUp() override {
    if (!testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  }
  // Writes to the same file name each time, and truncation removes the previous, possibly longer,
  // content. The stream is a temporary that is destroyed at the end of its statement, which
  // flushes and closes the file before the path is returned; b3sum could otherwise read an
  // incomplete file. Empty input still creates a file, of length zero.
  std::string write(const std::vector<std::uint8_t>& bytes) {
    auto path = (dir_.path() / "input").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Keeps the text before the first space or line break, which drops the newline after the hash.
  // If neither is found, the whole output is returned. EXPECT is used because ASSERT cannot appear
  // in a function that returns a value; after a failed run the hash comparison is still made, and
  // the program's error text is in the failure message.
  static std::string first_word(const CommandResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find_first_of(" \n"));
  }
  TempDir dir_;
};

// Adds sizes the published vectors do not have, such as 63 to 65 around a block and 16383 and
// 16385 around a group. The largest are 64 groups and one byte, and 192 groups and 777 bytes,
// which build much deeper trees.
TEST_F(Blake3AgainstB3sum, EveryModeAroundEveryBoundary) {
  const std::size_t lengths[] = {
      0,    1,     63,    64,    65,    1023,  1024,           1025,
      2048, 16383, 16384, 16385, 32769, 65537, (1u << 20) + 1, 3 * (1u << 20) + 777};
  // b3sum takes the key for keyed mode as 32 raw bytes on standard input, not as hex, so the key
  // is copied byte for byte and handed over as the command's input. The data itself has to come
  // from a file for that reason.
  std::string key_bytes(kVectorKey.begin(), kVectorKey.end());
  const std::string context = "brennoak test 2024 context";
  for (std::size_t len : lengths) {
    SCOPED_TRACE(len);
    auto input = pattern(len);
    // A different byte pattern per length, so that lengths do not share prefixes.
    for (std::size_t i = 0; i < len; ++i) input[i] ^= static_cast<std::uint8_t>(len * 7);
    // One file serves all four runs of this length; it is replaced in the next round, so each
    // command has to finish before then.
    auto path = write(input);
    EXPECT_EQ(to_hex(hash(input)), first_word(testing::run_command({"b3sum", "--no-names", path})));
    EXPECT_EQ(
        to_hex(keyed_hash(kVectorKey, input)),
        first_word(testing::run_command({"b3sum", "--no-names", "--keyed", path}, key_bytes)));
    EXPECT_EQ(
        to_hex(derive_key(context, input)),
        first_word(testing::run_command({"b3sum", "--no-names", "--derive-key", context, path})));
    // 200 bytes are three full output blocks and 8 bytes of a fourth, which goes one block further
    // than the 131 bytes of the published vectors.
    EXPECT_EQ(xof_hex(Hasher().update(input), 200),
              first_word(testing::run_command({"b3sum", "--no-names", "--length", "200", path})));
  }
}

}  // namespace
}  // namespace brennoak::blake3
