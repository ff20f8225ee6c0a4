// Build step: turns the icon's text pixel map (32 lines of 32 hex digits, one
// digit per pixel, each an index into the standard 16-colour palette) into
// the C++ data of the icon resource and the desktop's PNGs: one per size of
// the icon theme, scaled with hard edges, the ground around the drawing
// (the light grey reached from the border) transparent.
//
//   velmora_icongen <map.txt> <out.cpp> <png-folder>
//   writes <png-folder>/velmora-<N>.png for every size N below
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

const int SIDE = 32;
const int SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256};
const int GROUND = 7;  // light grey

const std::uint8_t PALETTE[16][3] = {
    {0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
    {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xC0, 0xC0, 0xC0},
    {0x80, 0x80, 0x80}, {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0xFF, 0xFF, 0x00},
    {0x00, 0x00, 0xFF}, {0xFF, 0x00, 0xFF}, {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool ReadMap(const char* path, std::vector<int>& pixels) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << path << ": cannot be read\n";
        return false;
    }
    std::string line;
    int row = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (row == SIDE || static_cast<int>(line.size()) != SIDE) {
            std::cerr << path << ":" << row + 1 << ": want " << SIDE << " lines of " << SIDE
                      << " hex digits\n";
            return false;
        }
        for (char c : line) {
            const int v = HexValue(c);
            if (v < 0) {
                std::cerr << path << ":" << row + 1 << ": '" << c << "' is no hex digit\n";
                return false;
            }
            pixels.push_back(v);
        }
        ++row;
    }
    if (row != SIDE) {
        std::cerr << path << ": " << row << " lines, want " << SIDE << "\n";
        return false;
    }
    return true;
}

bool WriteSource(const char* path, const std::vector<int>& pixels) {
    std::ofstream out(path);
    out << "// Generated from res/icon105.txt by velmora_icongen; edit the map, not this.\n"
           "#include \"res/resources.h\"\n\nnamespace {\n\nconst BYTE IconPixels["
        << pixels.size() << "] = {\n";
    for (int y = 0; y < SIDE; ++y) {
        out << "   ";
        for (int x = 0; x < SIDE; ++x) out << " " << pixels[y * SIDE + x] << ",";
        out << "\n";
    }
    out << "};\n\n}  // namespace\n\nconst IconResource ProgramIcon = {IDI_VELMORA, " << SIDE
        << ", " << SIDE << ", IconPixels};\n";
    return static_cast<bool>(out);
}

std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes, size_t from) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = from; i < bytes.size(); ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

void PutBig32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void PutChunk(std::vector<std::uint8_t>& file, const char* type,
              const std::vector<std::uint8_t>& data) {
    PutBig32(file, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    PutBig32(file, Crc32(body, 0));
}

// Which pixels are ground: the ground colour reached from the border
// without crossing the drawing. The same grey inside the drawing stays.
std::vector<bool> Ground(const std::vector<int>& pixels) {
    std::vector<bool> ground(pixels.size(), false);
    std::vector<int> todo;
    for (int i = 0; i < SIDE; ++i)
        for (int at : {i, (SIDE - 1) * SIDE + i, i * SIDE, i * SIDE + SIDE - 1}) todo.push_back(at);
    while (!todo.empty()) {
        const int at = todo.back();
        todo.pop_back();
        if (ground[at] || pixels[at] != GROUND) continue;
        ground[at] = true;
        const int x = at % SIDE, y = at / SIDE;
        if (x > 0) todo.push_back(at - 1);
        if (x + 1 < SIDE) todo.push_back(at + 1);
        if (y > 0) todo.push_back(at - SIDE);
        if (y + 1 < SIDE) todo.push_back(at + SIDE);
    }
    return ground;
}

// An RGBA PNG of `side` x `side`, each pixel the map's nearest one; the
// image data is a zlib stream of stored (uncompressed) deflate blocks.
bool WritePng(const std::string& path, const std::vector<int>& pixels, int side) {
    const std::vector<bool> ground = Ground(pixels);
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < side; ++y) {
        raw.push_back(0);  // filter: none
        for (int x = 0; x < side; ++x) {
            const int at = (y * SIDE / side) * SIDE + x * SIDE / side;
            const std::uint8_t* rgb = PALETTE[pixels[at]];
            raw.insert(raw.end(), rgb, rgb + 3);
            raw.push_back(ground[at] ? 0 : 255);
        }
    }
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    std::vector<std::uint8_t> zlib = {0x78, 0x01};
    for (size_t from = 0; from < raw.size() || from == 0; from += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - from);
        const std::uint16_t len = static_cast<std::uint16_t>(n);
        zlib.push_back(from + n >= raw.size() ? 1 : 0);  // the last block says so
        zlib.insert(zlib.end(),
                    {static_cast<std::uint8_t>(len & 0xFF), static_cast<std::uint8_t>(len >> 8),
                     static_cast<std::uint8_t>(~len & 0xFF),
                     static_cast<std::uint8_t>((~len >> 8) & 0xFF)});
        zlib.insert(zlib.end(), raw.begin() + static_cast<long>(from),
                    raw.begin() + static_cast<long>(from + n));
        if (raw.empty()) break;
    }
    PutBig32(zlib, (b << 16) | a);

    std::vector<std::uint8_t> header;
    PutBig32(header, static_cast<std::uint32_t>(side));
    PutBig32(header, static_cast<std::uint32_t>(side));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace

    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    PutChunk(file, "IHDR", header);
    PutChunk(file, "IDAT", zlib);
    PutChunk(file, "IEND", {});
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: velmora_icongen <map.txt> <out.cpp> <png-folder>\n";
        return 2;
    }
    std::vector<int> pixels;
    if (!ReadMap(argv[1], pixels)) return 1;
    if (!WriteSource(argv[2], pixels)) {
        std::cerr << argv[2] << ": cannot be written\n";
        return 1;
    }
    for (int side : SIZES) {
        const std::string path = std::string(argv[3]) + "/velmora-" + std::to_string(side) + ".png";
        if (!WritePng(path, pixels, side)) {
            std::cerr << path << ": cannot be written\n";
            return 1;
        }
    }
    return 0;
}
