import { describe, expect, it } from 'vitest';
import { countChars, entryTool, estimateDuration, gateReady, statusTone, toolGate } from './mediaService';

describe('media helpers', () => {
  it('counts code points and estimates the speaking time', () => {
    expect(countChars('😀😀')).toBe(2);
    expect(countChars('字'.repeat(50001))).toBe(50001);
    const cases: [number, [number, string] | null][] = [
      [0, null],
      [1, [1, 's']],
      [90, [20, 's']],
      [300, [1, 'min']],
      [2700, [10, 'min']],
    ];
    for (const [count, expected] of cases) expect(estimateDuration(count)).toEqual(expected);
  });

  it('gates tools on their dependency sets', () => {
    const deps = [
      { key: 'python', ready: true },
      { key: 'ffmpeg', ready: true },
      { key: 'ffprobe', ready: true },
      { key: 'pillow', ready: false },
      { key: 'funasr', ready: true },
    ];
    expect(gateReady(deps, toolGate('media-generate')!)).toBe(false);
    expect(gateReady(deps, toolGate('media-extract-transcript')!)).toBe(true);
    expect(gateReady(null, toolGate('media-fixed')!)).toBe(false);
    expect(toolGate('media-text-to-speech')).toBeNull();
  });

  it('names entries and tones statuses', () => {
    expect(entryTool('tts')).toBe('media-text-to-speech');
    expect(entryTool('other')).toBeNull();
    expect(['completed', 'running', 'failed', 'cancelled', 'weird'].map(statusTone)).toEqual(['success', 'warning', 'danger', 'default', 'warning']);
  });
});
