/*
 * Helpers for text and time: UTF-8 decoding and encoding, a printability test, escaped quoting,
 * duration text, RFC 3339 parsing and formatting, local and HTTP date forms, hex, base64 and float
 * text. DecodeRune is the base of RuneCount and Quote, and Quote escapes each code point through
 * appendEscapedRune, which relies on IsPrint and its range table. The time formatters shift an
 * instant by a zone offset, split it with wallClock into a WallClock, then write it with
 * appendDate, appendTime and appendZone. ParseRFC3339 drives a TimeParser, which keeps the message
 * of the latest failed read. FormatDuration and prependFraction build their text back to front and
 * reverse it at the end.
 */
#include "common/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <system_error>

namespace vesk {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_time;

// Indexed by a 4-bit value from 0 to 15, so the literal's trailing NUL is never read.
constexpr char kLowerHex[] = "0123456789abcdef";

// Ranges of printable code points (general categories L, M, N, P, S, plus U+0020), from the
// Unicode 14 character database. Sorted, disjoint, inclusive.
struct CodeRange {
  char32_t lo;
  char32_t hi;
};
// IsPrint searches this table by `lo` with upper_bound, so entries must stay sorted and must not
// overlap. It is consulted only for code points at 0x80 and above; ASCII is decided without it.
constexpr CodeRange kPrintable[] = {
    {0x20, 0x7E},       {0xA1, 0xAC},       {0xAE, 0x377},      {0x37A, 0x37F},     {0x384, 0x38A},
    {0x38C, 0x38C},     {0x38E, 0x3A1},     {0x3A3, 0x52F},     {0x531, 0x556},     {0x559, 0x58A},
    {0x58D, 0x58F},     {0x591, 0x5C7},     {0x5D0, 0x5EA},     {0x5EF, 0x5F4},     {0x606, 0x61B},
    {0x61D, 0x6DC},     {0x6DE, 0x70D},     {0x710, 0x74A},     {0x74D, 0x7B1},     {0x7C0, 0x7FA},
    {0x7FD, 0x82D},     {0x830, 0x83E},     {0x840, 0x85B},     {0x85E, 0x85E},     {0x860, 0x86A},
    {0x870, 0x88E},     {0x898, 0x8E1},     {0x8E3, 0x983},     {0x985, 0x98C},     {0x98F, 0x990},
    {0x993, 0x9A8},     {0x9AA, 0x9B0},     {0x9B2, 0x9B2},     {0x9B6, 0x9B9},     {0x9BC, 0x9C4},
    {0x9C7, 0x9C8},     {0x9CB, 0x9CE},     {0x9D7, 0x9D7},     {0x9DC, 0x9DD},     {0x9DF, 0x9E3},
    {0x9E6, 0x9FE},     {0xA01, 0xA03},     {0xA05, 0xA0A},     {0xA0F, 0xA10},     {0xA13, 0xA28},
    {0xA2A, 0xA30},     {0xA32, 0xA33},     {0xA35, 0xA36},     {0xA38, 0xA39},     {0xA3C, 0xA3C},
    {0xA3E, 0xA42},     {0xA47, 0xA48},     {0xA4B, 0xA4D},     {0xA51, 0xA51},     {0xA59, 0xA5C},
    {0xA5E, 0xA5E},     {0xA66, 0xA76},     {0xA81, 0xA83},     {0xA85, 0xA8D},     {0xA8F, 0xA91},
    {0xA93, 0xAA8},     {0xAAA, 0xAB0},     {0xAB2, 0xAB3},     {0xAB5, 0xAB9},     {0xABC, 0xAC5},
    {0xAC7, 0xAC9},     {0xACB, 0xACD},     {0xAD0, 0xAD0},     {0xAE0, 0xAE3},     {0xAE6, 0xAF1},
    {0xAF9, 0xAFF},     {0xB01, 0xB03},     {0xB05, 0xB0C},     {0xB0F, 0xB10},     {0xB13, 0xB28},
    {0xB2A, 0xB30},     {0xB32, 0xB33},     {0xB35, 0xB39},     {0xB3C, 0xB44},     {0xB47, 0xB48},
    {0xB4B, 0xB4D},     {0xB55, 0xB57},     {0xB5C, 0xB5D},     {0xB5F, 0xB63},     {0xB66, 0xB77},
    {0xB82, 0xB83},     {0xB85, 0xB8A},     {0xB8E, 0xB90},     {0xB92, 0xB95},     {0xB99, 0xB9A},
    {0xB9C, 0xB9C},     {0xB9E, 0xB9F},     {0xBA3, 0xBA4},     {0xBA8, 0xBAA},     {0xBAE, 0xBB9},
    {0xBBE, 0xBC2},     {0xBC6, 0xBC8},     {0xBCA, 0xBCD},     {0xBD0, 0xBD0},     {0xBD7, 0xBD7},
    {0xBE6, 0xBFA},     {0xC00, 0xC0C},     {0xC0E, 0xC10},     {0xC12, 0xC28},     {0xC2A, 0xC39},
    {0xC3C, 0xC44},     {0xC46, 0xC48},     {0xC4A, 0xC4D},     {0xC55, 0xC56},     {0xC58, 0xC5A},
    {0xC5D, 0xC5D},     {0xC60, 0xC63},     {0xC66, 0xC6F},     {0xC77, 0xC8C},     {0xC8E, 0xC90},
    {0xC92, 0xCA8},     {0xCAA, 0xCB3},     {0xCB5, 0xCB9},     {0xCBC, 0xCC4},     {0xCC6, 0xCC8},
    {0xCCA, 0xCCD},     {0xCD5, 0xCD6},     {0xCDD, 0xCDE},     {0xCE0, 0xCE3},     {0xCE6, 0xCEF},
    {0xCF1, 0xCF2},     {0xD00, 0xD0C},     {0xD0E, 0xD10},     {0xD12, 0xD44},     {0xD46, 0xD48},
    {0xD4A, 0xD4F},     {0xD54, 0xD63},     {0xD66, 0xD7F},     {0xD81, 0xD83},     {0xD85, 0xD96},
    {0xD9A, 0xDB1},     {0xDB3, 0xDBB},     {0xDBD, 0xDBD},     {0xDC0, 0xDC6},     {0xDCA, 0xDCA},
    {0xDCF, 0xDD4},     {0xDD6, 0xDD6},     {0xDD8, 0xDDF},     {0xDE6, 0xDEF},     {0xDF2, 0xDF4},
    {0xE01, 0xE3A},     {0xE3F, 0xE5B},     {0xE81, 0xE82},     {0xE84, 0xE84},     {0xE86, 0xE8A},
    {0xE8C, 0xEA3},     {0xEA5, 0xEA5},     {0xEA7, 0xEBD},     {0xEC0, 0xEC4},     {0xEC6, 0xEC6},
    {0xEC8, 0xECD},     {0xED0, 0xED9},     {0xEDC, 0xEDF},     {0xF00, 0xF47},     {0xF49, 0xF6C},
    {0xF71, 0xF97},     {0xF99, 0xFBC},     {0xFBE, 0xFCC},     {0xFCE, 0xFDA},     {0x1000, 0x10C5},
    {0x10C7, 0x10C7},   {0x10CD, 0x10CD},   {0x10D0, 0x1248},   {0x124A, 0x124D},   {0x1250, 0x1256},
    {0x1258, 0x1258},   {0x125A, 0x125D},   {0x1260, 0x1288},   {0x128A, 0x128D},   {0x1290, 0x12B0},
    {0x12B2, 0x12B5},   {0x12B8, 0x12BE},   {0x12C0, 0x12C0},   {0x12C2, 0x12C5},   {0x12C8, 0x12D6},
    {0x12D8, 0x1310},   {0x1312, 0x1315},   {0x1318, 0x135A},   {0x135D, 0x137C},   {0x1380, 0x1399},
    {0x13A0, 0x13F5},   {0x13F8, 0x13FD},   {0x1400, 0x167F},   {0x1681, 0x169C},   {0x16A0, 0x16F8},
    {0x1700, 0x1715},   {0x171F, 0x1736},   {0x1740, 0x1753},   {0x1760, 0x176C},   {0x176E, 0x1770},
    {0x1772, 0x1773},   {0x1780, 0x17DD},   {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1800, 0x180D},
    {0x180F, 0x1819},   {0x1820, 0x1878},   {0x1880, 0x18AA},   {0x18B0, 0x18F5},   {0x1900, 0x191E},
    {0x1920, 0x192B},   {0x1930, 0x193B},   {0x1940, 0x1940},   {0x1944, 0x196D},   {0x1970, 0x1974},
    {0x1980, 0x19AB},   {0x19B0, 0x19C9},   {0x19D0, 0x19DA},   {0x19DE, 0x1A1B},   {0x1A1E, 0x1A5E},
    {0x1A60, 0x1A7C},   {0x1A7F, 0x1A89},   {0x1A90, 0x1A99},   {0x1AA0, 0x1AAD},   {0x1AB0, 0x1ACE},
    {0x1B00, 0x1B4C},   {0x1B50, 0x1B7E},   {0x1B80, 0x1BF3},   {0x1BFC, 0x1C37},   {0x1C3B, 0x1C49},
    {0x1C4D, 0x1C88},   {0x1C90, 0x1CBA},   {0x1CBD, 0x1CC7},   {0x1CD0, 0x1CFA},   {0x1D00, 0x1F15},
    {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},   {0x1F48, 0x1F4D},   {0x1F50, 0x1F57},   {0x1F59, 0x1F59},
    {0x1F5B, 0x1F5B},   {0x1F5D, 0x1F5D},   {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4},   {0x1FB6, 0x1FC4},
    {0x1FC6, 0x1FD3},   {0x1FD6, 0x1FDB},   {0x1FDD, 0x1FEF},   {0x1FF2, 0x1FF4},   {0x1FF6, 0x1FFE},
    {0x2010, 0x2027},   {0x2030, 0x205E},   {0x2070, 0x2071},   {0x2074, 0x208E},   {0x2090, 0x209C},
    {0x20A0, 0x20C0},   {0x20D0, 0x20F0},   {0x2100, 0x218B},   {0x2190, 0x2426},   {0x2440, 0x244A},
    {0x2460, 0x2B73},   {0x2B76, 0x2B95},   {0x2B97, 0x2CF3},   {0x2CF9, 0x2D25},   {0x2D27, 0x2D27},
    {0x2D2D, 0x2D2D},   {0x2D30, 0x2D67},   {0x2D6F, 0x2D70},   {0x2D7F, 0x2D96},   {0x2DA0, 0x2DA6},
    {0x2DA8, 0x2DAE},   {0x2DB0, 0x2DB6},   {0x2DB8, 0x2DBE},   {0x2DC0, 0x2DC6},   {0x2DC8, 0x2DCE},
    {0x2DD0, 0x2DD6},   {0x2DD8, 0x2DDE},   {0x2DE0, 0x2E5D},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},
    {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},   {0x3001, 0x303F},   {0x3041, 0x3096},   {0x3099, 0x30FF},
    {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3190, 0x31E3},   {0x31F0, 0x321E},   {0x3220, 0xA48C},
    {0xA490, 0xA4C6},   {0xA4D0, 0xA62B},   {0xA640, 0xA6F7},   {0xA700, 0xA7CA},   {0xA7D0, 0xA7D1},
    {0xA7D3, 0xA7D3},   {0xA7D5, 0xA7D9},   {0xA7F2, 0xA82C},   {0xA830, 0xA839},   {0xA840, 0xA877},
    {0xA880, 0xA8C5},   {0xA8CE, 0xA8D9},   {0xA8E0, 0xA953},   {0xA95F, 0xA97C},   {0xA980, 0xA9CD},
    {0xA9CF, 0xA9D9},   {0xA9DE, 0xA9FE},   {0xAA00, 0xAA36},   {0xAA40, 0xAA4D},   {0xAA50, 0xAA59},
    {0xAA5C, 0xAAC2},   {0xAADB, 0xAAF6},   {0xAB01, 0xAB06},   {0xAB09, 0xAB0E},   {0xAB11, 0xAB16},
    {0xAB20, 0xAB26},   {0xAB28, 0xAB2E},   {0xAB30, 0xAB6B},   {0xAB70, 0xABED},   {0xABF0, 0xABF9},
    {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},
    {0xFB00, 0xFB06},   {0xFB13, 0xFB17},   {0xFB1D, 0xFB36},   {0xFB38, 0xFB3C},   {0xFB3E, 0xFB3E},
    {0xFB40, 0xFB41},   {0xFB43, 0xFB44},   {0xFB46, 0xFBC2},   {0xFBD3, 0xFD8F},   {0xFD92, 0xFDC7},
    {0xFDCF, 0xFDCF},   {0xFDF0, 0xFE19},   {0xFE20, 0xFE52},   {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},
    {0xFE70, 0xFE74},   {0xFE76, 0xFEFC},   {0xFF01, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},   {0xFFE0, 0xFFE6},   {0xFFE8, 0xFFEE},   {0xFFFC, 0xFFFD},
    {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A}, {0x1003C, 0x1003D}, {0x1003F, 0x1004D},
    {0x10050, 0x1005D}, {0x10080, 0x100FA}, {0x10100, 0x10102}, {0x10107, 0x10133}, {0x10137, 0x1018E},
    {0x10190, 0x1019C}, {0x101A0, 0x101A0}, {0x101D0, 0x101FD}, {0x10280, 0x1029C}, {0x102A0, 0x102D0},
    {0x102E0, 0x102FB}, {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A}, {0x10380, 0x1039D},
    {0x1039F, 0x103C3}, {0x103C8, 0x103D5}, {0x10400, 0x1049D}, {0x104A0, 0x104A9}, {0x104B0, 0x104D3},
    {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563}, {0x1056F, 0x1057A}, {0x1057C, 0x1058A},
    {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9},
    {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835},
    {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855}, {0x10857, 0x1089E}, {0x108A7, 0x108AF},
    {0x108E0, 0x108F2}, {0x108F4, 0x108F5}, {0x108FB, 0x1091B}, {0x1091F, 0x10939}, {0x1093F, 0x1093F},
    {0x10980, 0x109B7}, {0x109BC, 0x109CF}, {0x109D2, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A13},
    {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A48}, {0x10A50, 0x10A58},
    {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6}, {0x10AEB, 0x10AF6}, {0x10B00, 0x10B35}, {0x10B39, 0x10B55},
    {0x10B58, 0x10B72}, {0x10B78, 0x10B91}, {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48},
    {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E},
    {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD}, {0x10EB0, 0x10EB1}, {0x10F00, 0x10F27}, {0x10F30, 0x10F59},
    {0x10F70, 0x10F89}, {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6}, {0x11000, 0x1104D}, {0x11052, 0x11075},
    {0x1107F, 0x110BC}, {0x110BE, 0x110C2}, {0x110D0, 0x110E8}, {0x110F0, 0x110F9}, {0x11100, 0x11134},
    {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111DF}, {0x111E1, 0x111F4}, {0x11200, 0x11211},
    {0x11213, 0x1123E}, {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D}, {0x1128F, 0x1129D},
    {0x1129F, 0x112A9}, {0x112B0, 0x112EA}, {0x112F0, 0x112F9}, {0x11300, 0x11303}, {0x11305, 0x1130C},
    {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339},
    {0x1133B, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D}, {0x11350, 0x11350}, {0x11357, 0x11357},
    {0x1135D, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11400, 0x1145B}, {0x1145D, 0x11461},
    {0x11480, 0x114C7}, {0x114D0, 0x114D9}, {0x11580, 0x115B5}, {0x115B8, 0x115DD}, {0x11600, 0x11644},
    {0x11650, 0x11659}, {0x11660, 0x1166C}, {0x11680, 0x116B9}, {0x116C0, 0x116C9}, {0x11700, 0x1171A},
    {0x1171D, 0x1172B}, {0x11730, 0x11746}, {0x11800, 0x1183B}, {0x118A0, 0x118F2}, {0x118FF, 0x11906},
    {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935}, {0x11937, 0x11938},
    {0x1193B, 0x11946}, {0x11950, 0x11959}, {0x119A0, 0x119A7}, {0x119AA, 0x119D7}, {0x119DA, 0x119E4},
    {0x11A00, 0x11A47}, {0x11A50, 0x11AA2}, {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08}, {0x11C0A, 0x11C36},
    {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6},
    {0x11D00, 0x11D06}, {0x11D08, 0x11D09}, {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D},
    {0x11D3F, 0x11D47}, {0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E},
    {0x11D90, 0x11D91}, {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8}, {0x11FB0, 0x11FB0},
    {0x11FC0, 0x11FF1}, {0x11FFF, 0x12399}, {0x12400, 0x1246E}, {0x12470, 0x12474}, {0x12480, 0x12543},
    {0x12F90, 0x12FF2}, {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E},
    {0x16A60, 0x16A69}, {0x16A6E, 0x16ABE}, {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5},
    {0x16B00, 0x16B45}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F},
    {0x16E40, 0x16E9A}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3},
    {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B150, 0x1B152}, {0x1B164, 0x1B167},
    {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99},
    {0x1BC9C, 0x1BC9F}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3}, {0x1D000, 0x1D0F5},
    {0x1D100, 0x1D126}, {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245}, {0x1D2E0, 0x1D2F3},
    {0x1D300, 0x1D356}, {0x1D360, 0x1D378}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F},
    {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB},
    {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C},
    {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546}, {0x1D54A, 0x1D550},
    {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D7CB}, {0x1D7CE, 0x1DA8B}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF},
    {0x1DF00, 0x1DF1E}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024},
    {0x1E026, 0x1E02A}, {0x1E100, 0x1E12C}, {0x1E130, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F},
    {0x1E290, 0x1E2AE}, {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB},
    {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B},
    {0x1E950, 0x1E959}, {0x1E95E, 0x1E95F}, {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D}, {0x1EE00, 0x1EE03},
    {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32},
    {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47},
    {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54},
    {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F},
    {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77},
    {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3},
    {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1EEF0, 0x1EEF1}, {0x1F000, 0x1F02B}, {0x1F030, 0x1F093},
    {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF}, {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD},
    {0x1F1E6, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F6D7}, {0x1F6DD, 0x1F6EC}, {0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F773}, {0x1F780, 0x1F7D8},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F800, 0x1F80B}, {0x1F810, 0x1F847}, {0x1F850, 0x1F859},
    {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53}, {0x1FA60, 0x1FA6D},
    {0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7C}, {0x1FA80, 0x1FA86}, {0x1FA90, 0x1FAAC}, {0x1FAB0, 0x1FABA},
    {0x1FAC0, 0x1FAC5}, {0x1FAD0, 0x1FAD9}, {0x1FAE0, 0x1FAE7}, {0x1FAF0, 0x1FAF6}, {0x1FB00, 0x1FB92},
    {0x1FB94, 0x1FBCA}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A}, {0xE0100, 0xE01EF},
};

// High nibble first, lowercase: 0x7f gives "7f".
void appendHexByte(std::string& out, unsigned char b) {
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

// The order of tests matters. Quote and backslash are printable, so they must be caught before the
// IsPrint test or they would go out bare. Printable runes go out as UTF-8, then the named escapes
// are tried, and only the rest falls through to hex escapes.
void appendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // ASCII controls without a name, and DEL, as two hex digits: 0x1B gives "\x1b". The named
  // escapes were handled above, so '\n' never gets here.
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    appendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    // Shifts of 28 down to 0 give eight digits: 0xE0001 gives "\U000e0001".
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}

// Appends v as exactly `width` decimal digits (v >= 0).
void appendDigits(std::string& out, long long v, int width) {
  char buf[24];
  int n = 0;
  // Digits are produced least significant first into buf and copied out in reverse. The loop runs
  // at least once, so 0 gives "0", and it pads with zeros until `width` digits exist: v=7 with
  // width 2 gives "07". A wider value is not cut: 12345 with width 4 gives "12345".
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

// Writes the fraction of v / 10^prec (".125") in front of `end`, trailing zeros and, for a zero
// fraction, the point itself left out; returns the integer part.
std::uint64_t prependFraction(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  // `rev` is reversed text, so the lowest digits come first. `print` stays false until the first
  // nonzero digit, which drops the fraction's trailing zeros. For v=1500 and prec=3, the two zeros
  // are skipped, "5" and "." are pushed, and 1 is returned. This ends as "1.5".
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  // The point goes in only when a digit was written, so 2000 ns in microseconds gives "2µs" and
  // not "2.µs".
  if (print) rev.push_back('.');
  return v;
}

// A do-while, so a zero part still yields "0". FormatDuration needs this for the zero seconds in
// "1m0s".
void prependInt(std::string& rev, std::uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

// "2006-01-02T15:04:05" of the local wall time, then the fraction as produced by `fraction`.
struct WallClock {
  // The date part of the shifted instant.
  std::chrono::year_month_day date;
  // hour is 0 to 23, minute and second are 0 to 59, and nanos is 0 to 999999999 within the second.
  long long hour, minute, second, nanos;
};

// Callers pass an instant already shifted by the zone offset, so the fields are that zone's wall
// time. floor<days> rounds toward negative infinity, so instants before 1970 still give a time of
// day in range: -1 s gives 1969-12-31 with rest 86399 s, that is 23:59:59.
WallClock wallClock(sys_time<nanoseconds> local) {
  auto day = floor<days>(local);
  auto rest = local - day;
  WallClock w{std::chrono::year_month_day(day), 0, 0, 0, 0};
  // rest is under one day, so the hour count needs no modulo. Minutes and seconds are whole counts
  // since midnight and take % 60.
  w.hour = floor<hours>(rest).count();
  w.minute = floor<minutes>(rest).count() % 60;
  w.second = floor<seconds>(rest).count() % 60;
  w.nanos = (rest - floor<seconds>(rest)).count();
  return w;
}

void appendDate(std::string& out, const std::chrono::year_month_day& d) {
  // For a negative year the sign goes first, then the magnitude padded to four digits: year -44
  // gives "-0044". Year 12345 gives "12345".
  int year = static_cast<int>(d.year());
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  appendDigits(out, year, 4);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(d.month()), 2);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(d.day()), 2);
}

// "15:04:05".
void appendTime(std::string& out, const WallClock& w) {
  appendDigits(out, w.hour, 2);
  out.push_back(':');
  appendDigits(out, w.minute, 2);
  out.push_back(':');
  appendDigits(out, w.second, 2);
}

// Used with 'T' by the RFC 3339 and millisecond forms.
void appendClock(std::string& out, const WallClock& w, char date_time_separator) {
  appendDate(out, w.date);
  out.push_back(date_time_separator);
  appendTime(out, w);
}

// "Z" for a zero offset, else "+hh:mm" / "-hh:mm" (seconds of an offset are not written).
void appendZone(std::string& out, int offset_seconds) {
  // The zero test is on seconds, but the offset is written in whole minutes truncated toward zero.
  // So -19800 s gives -330 min and "-05:30", and an offset of 30 s gives "+00:00" and not "Z".
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  int zone_minutes = offset_seconds / 60;
  if (zone_minutes < 0) {
    out.push_back('-');
    zone_minutes = -zone_minutes;
  } else {
    out.push_back('+');
  }
  appendDigits(out, zone_minutes / 60, 2);
  out.push_back(':');
  appendDigits(out, zone_minutes % 60, 2);
}

// RFC 4648 base64 over the given 64-letter alphabet, with or without "=" padding.
std::string base64(std::string_view bytes, const char* alphabet, bool pad) {
  // Space for the padded length: four letters per started group of three bytes.
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Bytes are read as unsigned so that a high byte cannot sign-extend into the 24-bit group.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  // Each full group of three bytes becomes four 6-bit letters, read at shifts 18, 12, 6 and 0:
  // "Man" gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 0x3F]);
  }
  // One or two bytes are left over, and the missing bytes count as zero. One byte gives two
  // letters and two bytes give three. Padding then fills up to four: "M" gives "TQ==" with padding
  // and "TQ" without.
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (left == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (pad) out.append(3 - left, '=');
  }
  return out;
}

// Reader for ParseRFC3339 that reports failures the way a time parser does.
class TimeParser {
 public:
  // text_ keeps the whole input for error messages, and rest_ is the unread suffix. Both are views
  // into the caller's string.
  explicit TimeParser(std::string_view text) : text_(text), rest_(text) {}

  // Reads exactly `digits` ASCII digits with no sign. On short or non-digit input it records an
  // error naming `element` and returns false, and rest_ is left at the start of the field so the
  // message quotes what could not be read.
  bool Number(int digits, int& value, const char* element) {
    if (rest_.size() < static_cast<std::size_t>(digits)) return fail(element);
    value = 0;
    for (int i = 0; i < digits; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return fail(element);
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(digits);
    return true;
  }
  // Consumes one expected character; on a mismatch or at the end it records the error and consumes
  // nothing.
  bool Literal(char c, const char* element) {
    if (rest_.empty() || rest_.front() != c) return fail(element);
    rest_.remove_prefix(1);
    return true;
  }
  // Fraction after the seconds: a point and at least one digit; digits past the ninth are read
  // and dropped.
  void Fraction(long long& nanos) {
    nanos = 0;
    // A point that is not followed by a digit is left unread. "…05.Z" then fails at the zone test,
    // with ".Z" quoted as the unread text.
    if (rest_.size() < 2 || rest_[0] != '.' || rest_[1] < '0' || rest_[1] > '9') return;
    rest_.remove_prefix(1);
    int n = 0;
    while (!rest_.empty() && rest_.front() >= '0' && rest_.front() <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (rest_.front() - '0');
        ++n;
      }
      rest_.remove_prefix(1);
    }
    // Scales to nanoseconds: ".5" leaves n=1 and nanos=5, which becomes 500000000 after eight
    // multiplications by 10.
    for (; n < 9; ++n) nanos *= 10;
  }
  bool AtZone() const { return !rest_.empty() && rest_.front() == 'Z'; }
  bool AtEnd() const { return rest_.empty(); }
  char Peek() const { return rest_.empty() ? '\0' : rest_.front(); }
  // Callers call this only after AtZone or Peek has seen a character.
  void Skip() { rest_.remove_prefix(1); }

  // This holds the error from the latest failing Number, Literal or Fail, so it means something
  // only after one of them has returned false.
  Error Failure() const { return error_; }
  // For fields that were read as digits but whose values are out of range; it does not touch
  // error_.
  Error RangeError(const char* what) const {
    return Error("parsing time " + Quote(text_) + ": " + what + " out of range");
  }
  // Quotes the unread remainder, which is everything after a complete zone.
  Error ExtraText() const { return Error("parsing time " + Quote(text_) + ": extra text: " + Quote(rest_)); }
  // Lets ParseRFC3339 record a layout error at the current position when no read call has failed.
  bool Fail(const char* element) { return fail(element); }

 private:
  bool fail(const char* element) {
    // Quotes the whole input, the unread rest and the layout piece that was expected there.
    error_ = Error("parsing time " + Quote(text_) + " as \"2006-01-02T15:04:05Z07:00\": cannot parse " +
                   Quote(rest_) + " as " + Quote(element));
    return false;
  }
  std::string_view text_;
  std::string_view rest_;
  Error error_;
};

}  // namespace

// Returns the code point and the bytes it took. Any invalid sequence gives U+FFFD with size 1, so
// callers step over one byte and resynchronize. Callers tell this apart from a real U+FFFD by
// size, because an encoded U+FFFD takes three bytes. Empty input gives size 0, which the looping
// callers never reach because they stop on empty text.
Rune DecodeRune(std::string_view text) {
  constexpr Rune kInvalid{0xFFFD, 1};
  if (text.empty()) return {0xFFFD, 0};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size;
  // Narrowing the second byte's range rejects overlong forms, surrogates and values past U+10FFFF
  // in one test: E0 80 80 fails because 0x80 is below 0xA0.
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  char32_t value;
  // C0 and C1 would only encode values below 0x80. They, F5 to FF and stray continuation bytes 80
  // to BF all fall to kInvalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return kInvalid;
  }
  // A truncated sequence is invalid with size 1, such as E2 82 at the end of the text.
  if (text.size() < 2 || byte(1) < lo || byte(1) > hi) return kInvalid;
  // Six payload bits per continuation byte. For E2 82 AC: 0x2, then 0x82, then 0x20AC.
  value = (value << 6) | (byte(1) & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    if (text.size() <= i || byte(i) < 0x80 || byte(i) > 0xBF) return kInvalid;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, size};
}

// Each invalid byte counts as one: "a\xFFb" gives 3. DecodeRune returns size of at least 1 on
// non-empty text, so the loop always advances.
std::size_t RuneCount(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).size);
    ++n;
  }
  return n;
}

bool IsPrint(char32_t r) {
  // DEL and the C0 controls are the only ASCII code points that are not printable.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range whose lo is above r, so only the range before it can hold r.
  // For 0xA0 that range is {0x20, 0x7E}, and 0xA0 is past its hi, so the result is false.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const CodeRange& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

bool IsSpace(char32_t r) {
  // ASCII white space, U+0085, U+00A0 and the listed Unicode spaces; the default case adds U+2000
  // to U+200A.
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void AppendRune(std::string& out, char32_t r) {
  // Code points past U+10FFFF and surrogates are replaced, so every call appends valid UTF-8:
  // 0xD800 gives EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // Two bytes for U+0080 to U+07FF: 0xE9 gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// An invalid byte is written as \x and its own value rather than as U+FFFD, so the original bytes
// stay visible. A real U+FFFD is printable and passes through as it is. For example, a then 0xFF
// gives "a\xff" in quotes.
std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (r.size == 1 && r.value == 0xFFFD) {
      out += "\\x";
      appendHexByte(out, static_cast<unsigned char>(text.front()));
    } else {
      appendEscapedRune(out, r.value);
    }
    text.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(nanoseconds d) {
  // Built back to front, then reversed.
  std::string rev;
  const bool negative = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative) u = 0 - u;  // also right for the most negative value
  constexpr std::uint64_t kSecond = 1'000'000'000;
  // Below one second, one unit is used: ns with no fraction, µs with up to 3 fraction digits, ms
  // with up to 6. 999 gives "999ns" and 1500 gives "1.5µs".
  if (u < kSecond) {
    int prec = 0;
    // Zero is "0s" whatever the unit would have been.
    if (u == 0) return "0s";
    if (u < 1'000) {
      rev = "sn";
    } else if (u < 1'000'000) {
      prec = 3;
      rev = "s\xB5\xC2";  // µs, reversed bytes of U+00B5
    } else {
      prec = 6;
      rev = "sm";
    }
    u = prependFraction(rev, u, prec);
    prependInt(rev, u);
  } else {
    // From one second up, seconds carry up to nine fraction digits, and minutes and hours are
    // added only when they are nonzero. 3723.5 s gives "1h2m3.5s".
    rev = "s";
    u = prependFraction(rev, u, 9);
    // Seconds are always written, even when they are zero: 3600 s gives "1h0m0s".
    prependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      prependInt(rev, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        rev.push_back('h');
        prependInt(rev, u);
      }
    }
  }
  if (negative) rev.push_back('-');
  // Reversing undoes the back-to-front build, including the reversed bytes of the µ sign.
  return {rev.rbegin(), rev.rend()};
}

Timestamp NowUTC() {
  // An offset of 0, so FormatRFC3339Nano writes "Z" for it.
  return Timestamp{std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()), 0};
}

std::string FormatRFC3339Nano(const Timestamp& t) {
  // The same offset shifts the wall time and is written as the zone, so the text reads back
  // through ParseRFC3339 to an equal Timestamp.
  WallClock w = wallClock(t.utc + seconds(t.offset_seconds));
  std::string out;
  out.reserve(35);
  appendClock(out, w, 'T');
  if (w.nanos != 0) {
    out.push_back('.');
    // nanos is nonzero here, so find_last_not_of always finds a digit. 500000000 gives ".5" and
    // 120 gives ".00000012".
    std::string digits;
    appendDigits(digits, w.nanos, 9);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += digits;
  }
  appendZone(out, t.offset_seconds);
  return out;
}

Result<Timestamp> ParseRFC3339(std::string_view text) {
  TimeParser p(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long long nanos = 0;
  // The fields are read in a fixed order, and the short-circuit stops at the first failure, so
  // Failure reports that field.
  if (!p.Number(4, year, "2006") || !p.Literal('-', "-") || !p.Number(2, month, "01") ||
      !p.Literal('-', "-") || !p.Number(2, day, "02") || !p.Literal('T', "T") || !p.Number(2, hour, "15") ||
      !p.Literal(':', ":") || !p.Number(2, minute, "04") || !p.Literal(':', ":") ||
      !p.Number(2, second, "05")) {
    return p.Failure();
  }
  // The fraction is optional; without one, nanos stays 0.
  p.Fraction(nanos);
  int offset = 0;
  // The zone is either 'Z' or a sign followed by hh:mm. Anything else, including the end of the
  // text, is a layout error at the current position.
  if (p.AtZone()) {
    p.Skip();
  } else if (p.Peek() == '+' || p.Peek() == '-') {
    const int sign = p.Peek() == '-' ? -1 : 1;
    p.Skip();
    int zone_hours = 0, zone_minutes = 0;
    if (!p.Number(2, zone_hours, "Z07:00") || !p.Literal(':', "Z07:00") ||
        !p.Number(2, zone_minutes, "Z07:00")) {
      return p.Failure();
    }
    // Offsets of up to ±23:59 are accepted.
    if (zone_hours > 23 || zone_minutes > 59) return p.RangeError("time zone offset");
    // "-05:30" gives -(18000 + 1800) = -19800.
    offset = sign * (zone_hours * 3600 + zone_minutes * 60);
  } else {
    p.Fail("Z07:00");
    return p.Failure();
  }
  // Trailing text is reported before any range check, so it wins over a bad month in the same
  // input.
  if (!p.AtEnd()) return p.ExtraText();

  // The month is checked before the date is built; otherwise date.ok() would fail and the error
  // would name the day.
  if (month < 1 || month > 12) return p.RangeError("month");
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // ok() applies month lengths and leap years: 2023-02-29 is a day error, and 2024-02-29 is
  // accepted.
  if (day < 1 || !date.ok()) return p.RangeError("day");
  if (hour > 23) return p.RangeError("hour");
  if (minute > 59) return p.RangeError("minute");
  // A second of 60 is rejected.
  if (second > 59) return p.RangeError("second");

  // The wall time is built as if it were UTC, and subtracting the offset gives the instant.
  // "2024-01-01T00:00:00+02:00" gives 2023-12-31T22:00:00Z, stored with offset 7200.
  auto local = sys_time<nanoseconds>(std::chrono::sys_days(date)) + hours(hour) + minutes(minute) +
               seconds(second) + nanoseconds(nanos);
  return Timestamp{local - seconds(offset), offset};
}

std::string FormatLocalMillis(std::chrono::system_clock::time_point t) {
  // Truncated, not rounded, to the millisecond. The offset is looked up for this instant, so the
  // zone in force at that moment applies.
  auto millis = floor<milliseconds>(sys_time<nanoseconds>(t));
  const int offset = LocalOffsetSeconds(millis);
  WallClock w = wallClock(millis + seconds(offset));
  std::string out;
  out.reserve(29);
  appendClock(out, w, 'T');
  out.push_back('.');
  // After the floor, nanos is a whole number of milliseconds, so the division is exact. Three
  // digits are always written, ".000" included.
  appendDigits(out, w.nanos / 1'000'000, 3);
  appendZone(out, offset);
  return out;
}

std::string FormatLocalMinutes(sys_time<nanoseconds> t) {
  // Local date, a space, then hh:mm. Seconds are dropped by truncation and no zone is written.
  WallClock w = wallClock(t + seconds(LocalOffsetSeconds(t)));
  std::string out;
  appendDate(out, w.date);
  out.push_back(' ');
  appendDigits(out, w.hour, 2);
  out.push_back(':');
  appendDigits(out, w.minute, 2);
  return out;
}

std::string FormatLocalSeconds(sys_time<nanoseconds> t) {
  // Local "yyyy/mm/dd hh:mm:ss" with no zone.
  const WallClock w = wallClock(t + seconds(LocalOffsetSeconds(t)));
  std::string out;
  out.reserve(19);
  appendDigits(out, static_cast<int>(w.date.year()), 4);
  out.push_back('/');
  appendDigits(out, static_cast<unsigned>(w.date.month()), 2);
  out.push_back('/');
  appendDigits(out, static_cast<unsigned>(w.date.day()), 2);
  out.push_back(' ');
  appendTime(out, w);
  return out;
}

std::string FormatHTTPDate(sys_time<nanoseconds> t) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // t is taken as UTC with no shift, as the trailing "GMT" states.
  const WallClock w = wallClock(t);
  std::string out;
  out.reserve(29);
  // c_encoding is 0 for Sunday, which matches the order of kDays.
  out.append(kDays[std::chrono::weekday(std::chrono::sys_days(w.date)).c_encoding()]).append(", ");
  appendDigits(out, static_cast<unsigned>(w.date.day()), 2);
  // Months run from 1 to 12, hence the -1 to index kMonths.
  out.append(" ").append(kMonths[static_cast<unsigned>(w.date.month()) - 1]).append(" ");
  appendDigits(out, static_cast<int>(w.date.year()), 4);
  out.push_back(' ');
  appendTime(out, w);
  out.append(" GMT");
  return out;
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Two lowercase digits per byte: bytes 01 and AB give "01ab".
  for (char c : bytes) appendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

std::string Base64URL(std::string_view bytes) {
  // The URL and file name alphabet, without "=" padding.
  return base64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string Base64(std::string_view bytes) {
  // The standard alphabet, with "=" padding.
  return base64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string FormatFloat(double v, char format) {
  // Any `format` other than 'e' or 'g' gives plain decimal form.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // The shortest round-trip digits come from to_chars in scientific form: "-d.ddde+XX".
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // double: 12.5 gives "1.25e+01".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // The point is dropped, leaving "125" with exponent 1, so `point` is 2 and the plain form is
  // "12.5".
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading '+', so it is removed first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int nd = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point

  bool use_e = format == 'e';
  // With 'g', 1e6 has exponent 6 and goes to exponent form, "1e+06", while 0.0001 has exponent -4
  // and stays "0.0001".
  if (format == 'g') use_e = exponent < -4 || exponent >= 6;
  if (use_e) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    // The exponent has at least two digits: 1e-7 gives "1e-07". The JSON encoder's appendFloat
    // shortens this to "1e-7".
    appendDigits(out, exponent < 0 ? -exponent : exponent, 2);
    return out;
  }
  // All digits are after the point: 0.000125 has digits "125" and point -3, which gives "0." then
  // three zeros then "125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    // The point falls inside the digits and splits them at `point`.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace vesk
