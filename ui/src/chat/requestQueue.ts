// Session requests of other screens arrive as UI events, often right after the AI panel was asked
// to open, before the chat window exists or has loaded its list. They wait here until the chat
// window takes them.
import { listen } from '../native/bridge';
import { SESSION_REQUEST_EVENTS } from './sessionRequests';

export const QUEUED_EVENTS = [...SESSION_REQUEST_EVENTS, 'rudevezivi-data-block-new-session', 'rudevezivi-chat-focus-request'] as const;

export interface ChatRequest {
  name: string;
  payload: Record<string, unknown>;
}
type Consumer = (request: ChatRequest) => void;

const queue: ChatRequest[] = [];
let consumer: Consumer | null = null;
let started = false;

export function pushChatRequest(request: ChatRequest): void {
  if (consumer) consumer(request);
  else queue.push(request);
}

/** Listens for the request events once per page; safe to call again. */
export function startChatRequestQueue(): void {
  if (started) return;
  started = true;
  for (const name of QUEUED_EVENTS)
    void listen<Record<string, unknown> | null>(name, (payload) => pushChatRequest({ name, payload: payload ?? {} })).catch((e) => {
      console.error(`listening for ${name} failed`, e);
    });
}

/** The chat window takes queued and later requests; one consumer at a time. */
export function consumeChatRequests(handler: Consumer): () => void {
  consumer = handler;
  for (const request of queue.splice(0)) handler(request);
  return () => {
    if (consumer === handler) consumer = null;
  };
}

export function resetChatRequestQueueForTests(): void {
  queue.length = 0;
  consumer = null;
  started = false;
}
