// A loopback stand-in for an Anthropic Messages endpoint. For each request: when the conversation's
// last turn carries a tool result, it streams a text answer that quotes it; otherwise it asks for the
// Read tool on `readPath`. Every request is recorded.
import { createServer } from 'node:http';

function sse(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}

// `respond(lastUserText, body)` may script a plain answer instead: { pieces, pauseMs, gate } streams the
// pieces with `pauseMs` after the first (a long pause keeps the request open until cancelled), or
// holds the rest until the promise `gate` settles; `thinking` streams a thinking block first; { status,
// retryAfter } answers with that HTTP error instead.
export async function startFakeModel({ readPath, answer, respond }) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', async () => {
      const json = JSON.parse(body || '{}');
      seen.push({ url: req.url, body: json });
      const last = json.messages?.at(-1);
      const hasToolResult = Array.isArray(last?.content) && last.content.some((b) => b.type === 'tool_result');
      const userText = typeof last?.content === 'string' ? last.content : (last?.content ?? []).filter((b) => b.type === 'text').map((b) => b.text).join('\n');
      const scripted = !hasToolResult && respond ? respond(userText, json) : null;
      if (scripted?.status) {
        res.writeHead(scripted.status, { 'content-type': 'application/json', ...(scripted.retryAfter ? { 'retry-after': String(scripted.retryAfter) } : {}) });
        res.end(JSON.stringify({ type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } }));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      const start = sse('message_start', {
        type: 'message_start',
        message: { id: `msg_${seen.length}`, type: 'message', role: 'assistant', model: json.model, content: [], usage: { input_tokens: 42, output_tokens: 0 } },
      });
      res.write(start);
      if (scripted) {
        const at = scripted.thinking ? 1 : 0;
        if (scripted.thinking) {
          res.write(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'thinking', thinking: '' } }));
          for (let i = 0; i < scripted.thinking.length; i += 4096)
            res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'thinking_delta', thinking: scripted.thinking.slice(i, i + 4096) } }));
          res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'signature_delta', signature: 'sig' } }));
          res.write(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
        }
        res.write(sse('content_block_start', { type: 'content_block_start', index: at, content_block: { type: 'text', text: '' } }));
        for (const [i, piece] of scripted.pieces.entries()) {
          if (res.destroyed) return;
          res.write(sse('content_block_delta', { type: 'content_block_delta', index: at, delta: { type: 'text_delta', text: piece } }));
          if (i === 0 && scripted.gate) await scripted.gate;
          await new Promise((r) => setTimeout(r, i === 0 ? scripted.pauseMs ?? 0 : 20));
        }
        if (res.destroyed) return;
        res.write(sse('content_block_stop', { type: 'content_block_stop', index: at }));
        res.write(sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 5 } }));
      } else if (!hasToolResult) {
        res.write(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'tu_1', name: 'Read', input: {} } }));
        res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify({ file_path: readPath }) } }));
        res.write(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
        res.write(sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 7 } }));
      } else {
        res.write(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
        for (const piece of answer) {
          res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } }));
          await new Promise((r) => setTimeout(r, 120));
        }
        res.write(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
        res.write(sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 11 } }));
      }
      res.write(sse('message_stop', { type: 'message_stop' }));
      res.end();
    });
  });
  // Idle connections stay open for the whole run, so a client never reuses one the server is closing.
  server.keepAliveTimeout = 120_000;
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, seen, close: () => new Promise((r) => server.close(r)) };
}
