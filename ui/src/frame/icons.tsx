// Line icons drawn for the frame (16px grid, currentColor).
import type { SVGProps } from 'react';

type P = SVGProps<SVGSVGElement> & { size?: number };
const base = (size = 18): SVGProps<SVGSVGElement> => ({
  width: size,
  height: size,
  viewBox: '0 0 24 24',
  fill: 'none',
  stroke: 'currentColor',
  strokeWidth: 1.7,
  strokeLinecap: 'round',
  strokeLinejoin: 'round',
  'aria-hidden': true,
});

export const Icon = {
  folder: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" /></svg>
  ),
  users: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><circle cx="9" cy="8" r="3.5" /><path d="M2.5 20a6.5 6.5 0 0 1 13 0" /><path d="M16 4.5a3.5 3.5 0 0 1 0 7M18 14.5a6.5 6.5 0 0 1 3.5 5.5" /></svg>
  ),
  blocks: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><rect x="3" y="3" width="7.5" height="7.5" rx="1.5" /><rect x="13.5" y="3" width="7.5" height="7.5" rx="1.5" /><rect x="3" y="13.5" width="7.5" height="7.5" rx="1.5" /><rect x="13.5" y="13.5" width="7.5" height="7.5" rx="1.5" /></svg>
  ),
  tasks: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M9 6h11M9 12h11M9 18h11" /><path d="M3.5 6l1.5 1.5L7.5 5M3.5 12l1.5 1.5L7.5 11M3.5 18l1.5 1.5L7.5 17" /></svg>
  ),
  tools: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M14.5 6.5a4 4 0 0 0-5.2 5.2L3.5 17.5v3h3l5.8-5.8a4 4 0 0 0 5.2-5.2l-2.6 2.6-2.4-.6-.6-2.4z" /></svg>
  ),
  media: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><rect x="3" y="5" width="18" height="14" rx="2" /><path d="M10 9.5v5l4.5-2.5z" /></svg>
  ),
  coin: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><circle cx="12" cy="12" r="8.5" /><path d="M14.8 9.2c-.5-.9-1.5-1.4-2.8-1.4-1.7 0-2.8.9-2.8 2.1 0 2.9 5.8 1.4 5.8 4.3 0 1.2-1.2 2.1-3 2.1-1.4 0-2.5-.6-3-1.6M12 6v1.8M12 16.3V18" /></svg>
  ),
  settings: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><circle cx="12" cy="12" r="3" /><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" /></svg>
  ),
  sidebarLeft: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><rect x="3" y="4" width="18" height="16" rx="2" /><path d="M9 4v16" /></svg>
  ),
  sidebarRight: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><rect x="3" y="4" width="18" height="16" rx="2" /><path d="M15 4v16" /></svg>
  ),
  minimize: ({ size, ...p }: P) => <svg {...base(size)} {...p}><path d="M5 12h14" /></svg>,
  maximize: ({ size, ...p }: P) => <svg {...base(size)} {...p}><rect x="5" y="5" width="14" height="14" rx="1" /></svg>,
  restore: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><rect x="5" y="8" width="11" height="11" rx="1" /><path d="M8 8V5h11v11h-3" /></svg>
  ),
  close: ({ size, ...p }: P) => <svg {...base(size)} {...p}><path d="M6 6l12 12M18 6L6 18" /></svg>,
  plus: ({ size, ...p }: P) => <svg {...base(size)} {...p}><path d="M12 5v14M5 12h14" /></svg>,
  refresh: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M20 11a8 8 0 0 0-14.8-3.5M4 13a8 8 0 0 0 14.8 3.5" /><path d="M5 3.5v4h4M19 20.5v-4h-4" /></svg>
  ),
  fileImage: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><rect x="4" y="3" width="16" height="18" rx="2" /><circle cx="9.5" cy="9" r="1.6" /><path d="M4.5 18l5-5 3.5 3.5 2-2 4.5 4.5" /></svg>
  ),
  fileVideo: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><rect x="4" y="3" width="16" height="18" rx="2" /><path d="M10 9v6l5-3z" /></svg>
  ),
  fileAudio: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><rect x="4" y="3" width="16" height="18" rx="2" /><path d="M11 16.5V8.5l5-1.5v8" /><circle cx="9.5" cy="16.5" r="1.5" /><circle cx="14.5" cy="15" r="1.5" /></svg>
  ),
  filePdf: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z" /><path d="M14 3v6h6" /><path d="M8 17v-4h1.5a1.3 1.3 0 0 1 0 2.6H8M13 13v4h1a2 2 0 0 0 0-4z" /></svg>
  ),
  fileText: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z" /><path d="M14 3v6h6M8 13h8M8 17h6" /></svg>
  ),
  fileMarkdown: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><rect x="3" y="5" width="18" height="14" rx="2" /><path d="M6.5 15V9l2.5 3 2.5-3v6M15.5 9v6M13.5 13l2 2 2-2" /></svg>
  ),
  fileCode: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z" /><path d="M14 3v6h6M10 13l-2 2 2 2M14 13l2 2-2 2" /></svg>
  ),
  external: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5" /></svg>
  ),
  file: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" /><path d="M14 3v5h5" /></svg>
  ),
  sparkle: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z" /><path d="M19 15l.8 2.2L22 18l-2.2.8L19 21l-.8-2.2L16 18l2.2-.8z" /></svg>
  ),
  menu: ({ size, ...p }: P) => <svg {...base(size)} {...p}><path d="M4 6h16M4 12h16M4 18h16" /></svg>,
  chevronLeft: ({ size, ...p }: P) => <svg {...base(size)} {...p}><path d="M15 6l-6 6 6 6" /></svg>,
  edit: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M4 20h4l10.5-10.5a2.1 2.1 0 0 0-4-4L4 16z" /></svg>
  ),
  trash: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><path d="M4 7h16M10 11v6M14 11v6M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M9 7V4h6v3" /></svg>
  ),
  info: ({ size, ...p }: P) => (
    <svg {...base(size)} {...p}><circle cx="12" cy="12" r="9" /><path d="M12 11v5M12 8h.01" /></svg>
  ),
};

export const VIEW_ICON = {
  workspace: Icon.folder,
  accounts: Icon.users,
  'data-blocks': Icon.blocks,
  tasks: Icon.tasks,
  'tool-plaza': Icon.tools,
  'media-tools': Icon.media,
  monetize: Icon.coin,
} as const;
