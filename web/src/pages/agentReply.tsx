import "./style.css";
import { AgentReplyPage } from "../agentReply/AgentReplyPage";
import { mountPage } from "../shell/page";

mountPage(<AgentReplyPage />);
