import { describe, expect, it } from 'vitest';
import { oldestFirst } from './ChatInteraction';

describe('pending prompts', () => {
  it('are shown oldest first whatever order the host lists them in', () => {
    const listed = [{ id: 'b', created_at: 20 }, { id: 'c', created_at: 30 }, { id: 'a', created_at: 10 }];
    expect(oldestFirst(listed).map((p) => p.id)).toEqual(['a', 'b', 'c']);
    expect(listed[0].id).toBe('b');
  });
});
