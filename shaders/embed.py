#!/usr/bin/env python3
"""Writes the SPIR-V modules given as name=path into one C++ source of
32-bit words, with a span for each under namespace shaders."""
import struct, sys

out, pairs = sys.argv[1], sys.argv[2:]
lines = ['// Generated from the SPIR-V modules at build time.', '#include "shaders/shaders.h"', '', 'namespace shaders {', '']
for pair in pairs:
    name, path = pair.split('=', 1)
    data = open(path, 'rb').read()
    if len(data) % 4 or len(data) < 20 or struct.unpack_from('<I', data)[0] != 0x07230203:
        sys.exit('embed: %s is not a SPIR-V module' % path)
    words = struct.unpack('<%dI' % (len(data) // 4), data)
    body = ',\n'.join(', '.join('0x%08x' % w for w in words[i:i + 8]) for i in range(0, len(words), 8))
    lines.append('static const uint32_t %s_words[] = {\n%s};' % (name, body))
    lines.append('const std::span<const uint32_t> %s(%s_words);' % (name, name))
    lines.append('')
lines.append('}  // namespace shaders')
open(out, 'w').write('\n'.join(lines) + '\n')
